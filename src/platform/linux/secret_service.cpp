/*
 * Keeps credentials in the desktop's Secret Service through libsecret, and seals byte blobs with a
 * libsodium secretbox key that is itself kept there. Every public call connects afresh through
 * `connect`, which first asks the shared StoreAbsence whether to skip the attempt and then reports
 * failure or success back to it. Items are found by a fixed schema of service and account
 * attributes. Reads, writes and deletes answer a locked item or collection with a failure instead
 * of letting the service prompt. `protect` makes the key on first use under `key_creation_`, while
 * `unprotect` only ever reads it.
 */
#include "platform/linux/secret_service.hpp"

#include <libsecret/secret.h>
#include <sodium.h>

#include <cstring>
#include <optional>
#include <utility>

namespace vexo::platform::linux_desktop {
namespace {

// One text serves every locked case, so callers see the same message whether the item or the
// collection is locked.
constexpr const char* locked_text = "the keyring is locked";

const SecretSchema* credential_schema() {
    // The schema is built once, on the first call, by a function-local static. Its attribute list
    // ends with a null name, as libsecret requires.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "ai.vexo.dictation.Credential";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Owners of the GLib objects, released on every path.
struct Unref {
    // unique_ptr never passes a null pointer to this deleter, so an empty owner releases nothing.
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Service = std::unique_ptr<SecretService, Unref>;
using Collection = std::unique_ptr<SecretCollection, Unref>;

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
    // The fallback is used when no error was set or when the error carries no message.
    std::string text(std::string_view fallback) const {
        return error && error->message ? std::string(error->message) : std::string(fallback);
    }
};

struct ItemList {
    GList* items = nullptr;
    // This releases every SecretItem of the search along with the list itself. A null list,
    // meaning no items, frees nothing.
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

struct Attributes {
    std::string service, account;
    // The table has no destroy functions and borrows pointers into the two strings owned by this
    // struct, so the strings must outlive it. The strings are declared before the table, so they
    // are built first and are still alive when the destructor unrefs the table. Copying is deleted
    // because a copy would keep pointers into the original's strings.
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    Attributes(std::string_view s, std::string_view a) : service(s), account(a) {
        g_hash_table_insert(table, const_cast<char*>("service"), service.data());
        g_hash_table_insert(table, const_cast<char*>("account"), account.data());
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

Result<Service> connect(StoreAbsence& absence) {
    // While the absence still holds a reason, the service is not contacted at all.
    if (auto why = absence.absent(StoreAbsence::Clock::now())) return fail(*why);
    ErrorHolder e;
    // SECRET_SERVICE_OPEN_SESSION opens the session that secrets are transferred through.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e.error);
    if (!service) {
        std::string why = "the Secret Service could not be reached: " + e.text("no answer");
        absence.failed(StoreAbsence::Clock::now(), why);
        return fail(why);
    }
    absence.reached();
    return Service(service);
}

// The items of the pair, secrets loaded where their collection is open. Never unlocks.
Result<std::unique_ptr<ItemList>> find_items(SecretService* service, std::string_view name, std::string_view account) {
    Attributes attributes(name, account);
    ErrorHolder e;
    auto list = std::make_unique<ItemList>();
    // SECRET_SEARCH_ALL returns every match rather than only the first. Without
    // SECRET_SEARCH_UNLOCK, locked items stay locked. A search with no matches gives a null list
    // and no error, which reads as "none".
    list->items = secret_service_search_sync(service, credential_schema(), attributes.table,
                                             static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                             nullptr, &e.error);
    if (e.error) return fail("the keyring could not be searched: " + e.text("no answer"));
    return list;
}

// The bytes of the first open item; a failure when there are only locked ones; none when none.
Result<std::optional<std::string>> read_value(SecretService* service, std::string_view name, std::string_view account) {
    auto found = find_items(service, name, account);
    if (!found) return fail(found.error());
    bool any_locked = false;
    for (GList* at = (*found)->items; at; at = at->next) {
        auto* item = static_cast<SecretItem*>(at->data);
        if (secret_item_get_locked(item)) {
            any_locked = true;
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        if (!value) {
            any_locked = true;  // listed as open, but the secret did not come with it
            continue;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // The string is built from the returned length, so a value containing zero bytes, such as
        // a random key, is kept whole. A null pointer gives an empty string.
        std::string text(bytes ? bytes : "", bytes ? length : 0);
        secret_value_unref(value);
        return std::optional<std::string>(std::move(text));
    }
    // When only locked items matched, the read fails instead of answering "not found", so a locked
    // keyring is not mistaken for a missing credential.
    if (any_locked) return fail(locked_text);
    return std::optional<std::string>();
}

// New items go to the default collection; when it is missing or locked, the service would ask
// the person to make or unlock one, so that is answered as a failure instead.
Result<void> check_default_collection(SecretService* service) {
    ErrorHolder e;
    // SECRET_COLLECTION_NONE opens the collection without loading its items. A missing alias gives
    // a null collection with no error, hence the separate check below.
    Collection collection(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                           nullptr, &e.error));
    if (e.error) return fail("the keyring could not be opened: " + e.text("no answer"));
    if (!collection) return fail("the keyring has no default collection");
    if (secret_collection_get_locked(collection.get())) return fail(locked_text);
    return {};
}

Result<void> write_value(SecretService* service, std::string_view name, std::string_view account,
                         std::string_view bytes, const char* content_type) {
    // A missing or locked default collection is answered here, before the store call could prompt
    // for it.
    if (auto ready = check_default_collection(service); !ready) return ready;
    Attributes attributes(name, account);
    // The explicit length keeps binary bytes intact, including zeros.
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), content_type);
    // For example, service "mail" and account "me" give the label "mail (me)".
    const std::string label = std::string(name) + " (" + std::string(account) + ")";
    ErrorHolder e;
    // Storing under attributes that match an existing item in the collection updates that item
    // instead of adding a second one.
    gboolean stored = secret_service_store_sync(service, credential_schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value, nullptr, &e.error);
    secret_value_unref(value);
    if (!stored) return fail("the keyring refused: " + e.text("no answer"));
    return {};
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::string protection_service)
    : protection_service_(std::move(protection_service)) {}

CredentialRead SecretServiceStore::credential_get(std::string_view service, std::string_view account) {
    auto connection = connect(absence_);
    if (!connection) return CredentialRead::failed(connection.error());
    auto value = read_value(connection->get(), service, account);
    if (!value) return CredentialRead::failed(value.error());
    // A missing item is a distinct outcome from a failed read, so callers can tell "no credential"
    // from "could not ask".
    if (!*value) return CredentialRead::not_found();
    return CredentialRead::found(std::move(**value));
}

Result<void> SecretServiceStore::credential_set(std::string_view service, std::string_view account,
                                                std::string_view secret) {
    auto connection = connect(absence_);
    if (!connection) return fail(connection.error());
    // Credentials are stored as text/plain, while the protection key is stored as
    // application/octet-stream.
    return write_value(connection->get(), service, account, secret, "text/plain");
}

Result<void> SecretServiceStore::credential_delete(std::string_view service, std::string_view account) {
    auto connection = connect(absence_);
    if (!connection) return fail(connection.error());
    auto found = find_items(connection->get(), service, account);
    if (!found) return fail(found.error());
    // Every matching item is deleted. A locked one stops the loop, and items deleted before it
    // stay deleted. No matches at all counts as success.
    for (GList* at = (*found)->items; at; at = at->next) {
        auto* item = static_cast<SecretItem*>(at->data);
        // Deleting from a locked collection would ask the person to unlock it first.
        if (secret_item_get_locked(item)) return fail(locked_text);
        ErrorHolder e;
        if (!secret_item_delete_sync(item, nullptr, &e.error)) return fail("the keyring refused: " + e.text("no answer"));
    }
    return {};
}

Result<std::vector<std::uint8_t>> SecretServiceStore::protection_key(bool create) {
    auto connection = connect(absence_);
    if (!connection) return fail(connection.error());
    auto read = [&]() -> Result<std::optional<std::vector<std::uint8_t>>> {
        auto value = read_value(connection->get(), protection_service_, protection_account);
        if (!value) return fail(value.error());
        if (!*value) return std::optional<std::vector<std::uint8_t>>();
        std::vector<std::uint8_t> key((*value)->begin(), (*value)->end());
        // The string copy of the key is wiped as soon as its bytes are in `key`, whether or not
        // the length check passes.
        sodium_memzero((*value)->data(), (*value)->size());
        // A key of the wrong length, for example 31 bytes instead of 32, is reported as damaged
        // and never used.
        if (key.size() != crypto_secretbox_KEYBYTES) return fail("the keyring holds a damaged protection key");
        return std::optional(std::move(key));
    };
    auto existing = read();
    if (!existing) return fail(existing.error());
    if (*existing) return std::move(**existing);
    if (!create) return fail("this user has no protection key in the keyring");

    // The mutex makes threads of this object create the key one at a time, and the second read
    // lets a thread that waited take the key the first thread stored.
    std::lock_guard guard(key_creation_);
    existing = read();  // another thread may have made it while this one waited
    if (!existing) return fail(existing.error());
    if (*existing) return std::move(**existing);
    // libsodium must be initialised before randombytes_buf is used.
    if (sodium_init() < 0) return fail("no random source");
    std::vector<std::uint8_t> key(crypto_secretbox_KEYBYTES);
    randombytes_buf(key.data(), key.size());
    auto stored = write_value(connection->get(), protection_service_, protection_account,
                              std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                              "application/octet-stream");
    if (!stored) {
        // A new key that could not be stored is wiped and not returned, so nothing is ever sealed
        // under a key the keyring does not hold.
        sodium_memzero(key.data(), key.size());
        return fail(stored.error());
    }
    return key;
}

// Protected bytes: a 24-byte random nonce, then the secretbox (16-byte tag and ciphertext).
Result<std::vector<std::uint8_t>> SecretServiceStore::protect(std::span<const std::uint8_t> plain) {
    // For example, 10 plain bytes give 24 + 16 + 10 = 50 sealed bytes. The fresh nonce is written
    // to the front of `out` and also read from there as the nonce argument.
    if (sodium_init() < 0) return fail("no random source");
    auto key = protection_key(true);
    if (!key) return fail(key.error());
    std::vector<std::uint8_t> out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
    int rc = crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES, plain.data(), plain.size(), out.data(),
                                   key->data());
    // The key is wiped whether or not sealing succeeded.
    sodium_memzero(key->data(), key->size());
    if (rc != 0) return fail("the bytes could not be protected");
    return out;
}

Result<std::vector<std::uint8_t>> SecretServiceStore::unprotect(std::span<const std::uint8_t> sealed) {
    if (sodium_init() < 0) return fail("no random source");
    // Anything under 40 bytes cannot hold the nonce and tag. Exactly 40 bytes opens to empty plain
    // bytes.
    if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return fail("the protected bytes are cut short");
    // Opening never makes a key: bytes protected under a key that is gone stay closed.
    auto key = protection_key(false);
    if (!key) return fail(key.error());
    // For example, 50 sealed bytes open to 10. The open call is given everything after the nonce,
    // tag and ciphertext together, and it writes nothing unless the tag checks.
    std::vector<std::uint8_t> out(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES);
    int rc = crypto_secretbox_open_easy(out.data(), sealed.data() + crypto_secretbox_NONCEBYTES,
                                        sealed.size() - crypto_secretbox_NONCEBYTES, sealed.data(), key->data());
    sodium_memzero(key->data(), key->size());
    // Altered bytes and a different key fail the same tag check, so a single message covers both.
    if (rc != 0) return fail("the protected bytes were changed, or protected for another user");
    return out;
}

}  // namespace vexo::platform::linux_desktop
