/*
 * Tests sealing bytes with a HistoryKey and getting that key from a secret store. Sealing adds 28
 * bytes, of which the first 12 change on every sealing, and opening fails on any cut, added,
 * flipped or foreign-key input. history_key_from accepts only a 32-byte key stored as padded
 * standard base64, never writes over a stored value, makes and stores a key only when none is
 * stored and no sealed data needs the old one, and reports each waiting state once. FakeStore
 * provides the get and set callbacks of KeyStoreAccess with switches for refusals and a count of
 * writes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "account/sealed_bytes.hpp"
#include "account_support.hpp"

using namespace vexo;
using vexo::test::LogCapture;
using vexo::test::RandomFails;

namespace {

// A key with every byte equal to fill, so tests can name distinct keys by one number.
HistoryKey key_of(std::uint8_t fill) {
    HistoryKey key{};
    key.fill(fill);
    return key;
}

// A view over the text's own bytes, no copy; it is valid only while the text lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A secret-store entry held in memory, with counters and switches for refusals.
struct FakeStore {
    // Guards every field below, as the race test calls get and set from eight threads.
    std::mutex mutex;
    std::optional<std::string> value;
    std::optional<std::string> read_error;
    std::optional<std::string> write_error;
    int sets = 0;
    // Slept before locking so threads all read "missing" before any of them stores.
    std::chrono::milliseconds slow_get{0};

    KeyStoreAccess access() {
        KeyStoreAccess access;
        // A read error takes priority over any value; no value reads as missing, not as a failure.
        access.get = [this] {
            std::this_thread::sleep_for(slow_get);
            std::lock_guard lock(mutex);
            if (read_error) return SecretLookup::failed(*read_error);
            if (!value) return SecretLookup::missing();
            return SecretLookup::found(*value);
        };
        // Counts every attempt, refused ones included, which is why FailuresGiveNoneAndMakeNoKey
        // expects two.
        access.set = [this](const std::string& text) -> Result<void> {
            std::lock_guard lock(mutex);
            ++sets;
            if (write_error) return fail(*write_error);
            value = text;
            return {};
        };
        return access;
    }
};

}  // namespace

TEST(SealedBytes, RoundTripAndFormat) {
    auto key = key_of(7);
    for (std::string plain : {std::string(), std::string("hello"), std::string(5000, 'x')}) {
        auto sealed = seal_bytes(key, bytes_of(plain));
        ASSERT_TRUE(sealed);
        // Each sealing adds 28 bytes whatever the length: the 12 leading bytes compared in the
        // next test plus 16 more.
        EXPECT_EQ(sealed->size(), plain.size() + 28);
        auto opened = open_sealed(key, *sealed);
        ASSERT_TRUE(opened) << "an empty input opens to empty, not to none";
        EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
    }
}

TEST(SealedBytes, EachSealingUsesAFreshNonce) {
    auto key = key_of(1);
    auto a = seal_bytes(key, bytes_of("same words")).value();
    auto b = seal_bytes(key, bytes_of("same words")).value();
    // The first 12 bytes of two sealings of the same text must differ, and both must still open.
    EXPECT_NE(Bytes(a.begin(), a.begin() + 12), Bytes(b.begin(), b.begin() + 12));
    EXPECT_TRUE(open_sealed(key, a));
    EXPECT_TRUE(open_sealed(key, b));
}

TEST(SealedBytes, TamperedOrForeignInputDoesNotOpen) {
    auto key = key_of(3);
    const Bytes sealed = seal_bytes(key, bytes_of("the person's words")).value();

    // 27 bytes is one short of the 28 an empty input seals to, so it can never open.
    EXPECT_FALSE(open_sealed(key, Bytes(27, 0)));
    EXPECT_FALSE(open_sealed(key, Bytes(sealed.begin(), sealed.end() - 1)));  // cut
    Bytes longer = sealed;
    longer.push_back(0);
    EXPECT_FALSE(open_sealed(key, longer));
    EXPECT_FALSE(open_sealed(key_of(4), sealed));
    // The lowest and highest bit of every byte, the first 12 included, are each flipped alone and
    // none opens.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        for (int bit : {0, 7}) {
            Bytes flipped = sealed;
            flipped[i] ^= static_cast<std::uint8_t>(1u << bit);
            EXPECT_FALSE(open_sealed(key, flipped)) << "byte " << i << " bit " << bit;
        }
    }
}

// RandomFails makes the random source fail while it is in scope, so no nonce can be drawn.
TEST(SealedBytes, FailingRandomSourceSealsNothing) {
    RandomFails fails;
    EXPECT_FALSE(seal_bytes(key_of(1), bytes_of("x")));
}

// 32 bytes encode to 44 characters with one '='; without it, at other lengths, with set leftover
// bits or in the url-safe alphabet the value is refused and logged once, while whitespace around
// it is trimmed. 0xFB bytes give characters 62 and 63, where the two alphabets differ.
TEST(HistoryKey, StoredKeyTable) {
    const HistoryKey stored_key = key_of(0xAB);
    const std::string good = base64_encode(stored_key, Base64::Standard);
    ASSERT_EQ(good.size(), 44u);
    const std::string not_a_key = "[history] this computer's key is there and is not a key: nothing was changed\n";

    struct Case {
        const char* name;
        std::string value;
        bool accepted;
    } cases[] = {
        {"canonical", good, true},
        {"surrounded by white space", "  " + good + "\r\n", true},
        {"no padding", good.substr(0, 43), false},
        {"16 bytes", base64_encode(Bytes(16, 1), Base64::Standard), false},
        {"48 bytes", base64_encode(Bytes(48, 1), Base64::Standard), false},
        {"leftover bits set", good.substr(0, 42) + "B=", false},  // ...A= is canonical for 0xAB
        {"url-safe alphabet", base64_encode(Bytes(32, 0xFB), Base64::UrlSafe), false},
        {"not base64", "a secret of some other kind", false},
    };
    for (const auto& c : cases) {
        FakeStore store;
        store.value = c.value;
        LogCapture log;
        auto key = history_key_from(store.access());
        if (c.accepted) {
            ASSERT_TRUE(key) << c.name;
            EXPECT_EQ(*key, stored_key) << c.name;
            EXPECT_TRUE(log.lines().empty()) << c.name;
        } else {
            EXPECT_FALSE(key) << c.name;
            EXPECT_EQ(log.lines(), std::vector<std::string>{not_a_key}) << c.name;
        }
        // A refused value stays as stored and no new key is written over it.
        EXPECT_EQ(store.sets, 0) << c.name << ": the stored value is never replaced";
        EXPECT_EQ(store.value, c.value) << c.name;
    }
}

// With nothing stored a key is made, stored once as 44 characters ending in '=' that decode to it,
// and read back unchanged on the next call.
TEST(HistoryKey, MissingKeyIsMadeOnceAndStoredAsPaddedBase64) {
    FakeStore store;
    LogCapture log;
    auto first = history_key_from(store.access());
    ASSERT_TRUE(first);
    ASSERT_TRUE(store.value);
    EXPECT_EQ(store.value->size(), 44u);
    EXPECT_EQ(store.value->back(), '=');
    EXPECT_EQ(base64_decode(*store.value, Base64::Standard).value(), Bytes(first->begin(), first->end()));
    EXPECT_EQ(history_key_from(store.access()), first);
    EXPECT_EQ(store.sets, 1);
    EXPECT_TRUE(log.lines().empty());
}

TEST(HistoryKey, FailuresGiveNoneAndMakeNoKey) {
    {
        FakeStore store;
        // The newline must come out escaped as "\n" in the log, keeping the error on one line.
        store.read_error = "the vault could not be opened\nforged";
        LogCapture log;
        EXPECT_FALSE(history_key_from(store.access()));
        EXPECT_EQ(store.sets, 0);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[history] this computer's key could not be read (the vault "
                                                        "could not be opened\\nforged): history and saved clips wait\n"});
    }
    {
        FakeStore store;
        // A refused write leaves nothing stored and logs nothing; the next call makes and writes a
        // key again.
        store.write_error = "refused";
        LogCapture log;
        EXPECT_FALSE(history_key_from(store.access()));
        EXPECT_FALSE(store.value);
        EXPECT_TRUE(log.lines().empty());
        store.write_error.reset();
        EXPECT_TRUE(history_key_from(store.access())) << "the next call starts again";
        EXPECT_EQ(store.sets, 2);
    }
    {
        FakeStore store;
        RandomFails fails;
        LogCapture log;
        EXPECT_FALSE(history_key_from(store.access()));
        EXPECT_EQ(store.sets, 0);
        EXPECT_TRUE(log.lines().empty());
    }
}

// Eight threads ask at once; exactly one write must happen and all must get that same key.
TEST(HistoryKey, CallersRacingOnAMissingKeyStoreOnlyOne) {
    FakeStore store;
    store.slow_get = std::chrono::milliseconds(2);  // widen the window between reading and storing
    std::vector<std::optional<HistoryKey>> keys(8);
    {
        // The jthreads join when this block ends, so the checks below see every result.
        std::vector<std::jthread> threads;
        for (auto& slot : keys) threads.emplace_back([&store, &slot] { slot = history_key_from(store.access()); });
    }
    EXPECT_EQ(store.sets, 1);
    for (const auto& key : keys) {
        ASSERT_TRUE(key);
        EXPECT_EQ(*key, *keys.front());
    }
}

// With no key stored but sealed data present, or the store unreadable, no key is made; over three
// calls only one log line and one tell happen, through the shared told flag.
TEST(HistoryKey, AMissingKeyIsNotMadeOverSealedDataAndAWaitingHistoryIsToldOnce) {
    const std::string missing_line =
        "[history] this computer's key is not in the keyring, but dictations sealed with it are: nothing was "
        "changed, history and saved clips wait\n";
    const std::string unreadable_line =
        "[history] this computer's key could not be read (locked): history and saved clips wait\n";
    struct Case {
        const char* what;
        std::optional<std::string> read_error;
        bool sealed_data;
        bool made;
        std::string line;
    } cases[] = {
        {"missing, nothing sealed yet: made", std::nullopt, false, true, ""},
        {"missing, a history or saved clips kept: not made", std::nullopt, true, false, missing_line},
        {"unreadable: never made", "locked", false, false, unreadable_line},
    };
    for (const auto& c : cases) {
        FakeStore store;
        store.read_error = c.read_error;
        std::atomic<bool> told{false};
        int tells = 0;
        auto access = store.access();
        access.sealed_data_exists = [&] { return c.sealed_data; };
        // The flag that makes the log and the tell happen once across calls sharing this access.
        access.told = &told;
        access.tell = [&] { ++tells; };
        LogCapture log;
        for (int call = 0; call < 3; ++call) EXPECT_EQ(history_key_from(access).has_value(), c.made) << c.what;
        EXPECT_EQ(store.sets, c.made ? 1 : 0) << c.what;
        if (c.line.empty()) {
            EXPECT_TRUE(log.lines().empty()) << c.what;
            EXPECT_EQ(tells, 0) << c.what;
        } else {
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.what << ": one line for three calls";
            EXPECT_EQ(tells, 1) << c.what;
        }
    }
}
