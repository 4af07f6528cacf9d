/*
 * Implements WindowsSecrets by turning each (service, account) pair into one generic credential
 * target for the Credential Manager, and by wrapping DPAPI's protect and unprotect calls for byte
 * buffers. The holders in the anonymous namespace free what the system hands back on every return
 * path, so each method can return early on failure without leaking. credential_target is the one
 * place a target name is built, so get, set and delete address the same entry for the same pair.
 */
#include "platform/windows/secrets.hpp"

#include <windows.h>
#include <dpapi.h>
#include <wincred.h>

#include <cstring>

#include "platform/windows/system_win32.hpp"

namespace vexo::platform::windows_desktop {
namespace {

// Frees what the credential and protection calls hand out, on every path.
struct CredentialHolder {
    // The credential CredReadW allocates; it stays null when the read fails, so the destructor
    // then frees nothing.
    PCREDENTIALW credential = nullptr;
    ~CredentialHolder() {
        if (credential) CredFree(credential);
    }
};

// The output blob of a DPAPI call; its bytes are zeroed before LocalFree so unprotected plain text
// does not linger in freed memory.
struct BlobHolder {
    DATA_BLOB blob{};
    ~BlobHolder() {
        if (blob.pbData) {
            SecureZeroMemory(blob.pbData, blob.cbData);
            LocalFree(blob.pbData);
        }
    }
};

// Wraps the caller's bytes as DPAPI input without copying; the blob is valid only while the span's
// storage lives, and the const_cast is needed because DATA_BLOB holds a non-const pointer.
DATA_BLOB input_blob(std::span<const std::uint8_t> bytes) {
    DATA_BLOB blob{};
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = const_cast<BYTE*>(bytes.data());
    return blob;
}

}  // namespace

Result<std::string> credential_target(std::string_view service, std::string_view account) {
    // The service must be free of ':' because the first ':' is what separates it: ("mail", "a:b")
    // gives "mail:a:b", and so would ("mail:a", "b") if it were let through.
    if (service.find(':') != std::string_view::npos)
        return fail("a credential's service may not hold ':' (" + std::string(service) + ")");
    return std::string(service) + ":" + std::string(account);
}

CredentialRead WindowsSecrets::credential_get(std::string_view service, std::string_view account) {
    auto target = credential_target(service, account);
    if (!target) return CredentialRead::failed(target.error());
    CredentialHolder held;
    if (!CredReadW(wide(*target).c_str(), CRED_TYPE_GENERIC, 0, &held.credential)) {
        const DWORD code = GetLastError();
        // A missing entry is its own answer rather than a failure, so callers can tell absent from
        // broken.
        if (code == kCredentialNotFound) return CredentialRead::not_found();
        return CredentialRead::failed(error_text("CredReadW", code));
    }
    const auto* blob = reinterpret_cast<const char*>(held.credential->CredentialBlob);
    // The blob is copied by its recorded size; it carries no terminating 0.
    return CredentialRead::found(std::string(blob, held.credential->CredentialBlobSize));
}

Result<void> WindowsSecrets::credential_set(std::string_view service, std::string_view account,
                                            std::string_view secret) {
    auto target = credential_target(service, account);
    if (!target) return fail(target.error());
    std::wstring target_name = wide(*target);
    std::wstring user_name = wide(account);
    // A writable local copy, because CREDENTIALW takes a non-const blob pointer, and one this
    // method can wipe afterwards.
    std::string blob(secret);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target_name.data();
    credential.UserName = user_name.data();
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = reinterpret_cast<BYTE*>(blob.data());
    const bool written = CredWriteW(&credential, 0);
    // Read straight after CredWriteW, before any other call can change the thread's last error.
    const DWORD code = GetLastError();
    // The copy is wiped whether or not the write succeeded.
    SecureZeroMemory(blob.data(), blob.size());
    if (!written) return fail(error_text("CredWriteW", code));
    return {};
}

Result<void> WindowsSecrets::credential_delete(std::string_view service, std::string_view account) {
    auto target = credential_target(service, account);
    if (!target) return fail(target.error());
    if (!CredDeleteW(wide(*target).c_str(), CRED_TYPE_GENERIC, 0)) {
        const DWORD code = GetLastError();
        // Deleting an entry that does not exist counts as done, so a repeated delete succeeds.
        if (code != kCredentialNotFound) return fail(error_text("CredDeleteW", code));
    }
    return {};
}

Result<std::vector<std::uint8_t>> WindowsSecrets::protect(std::span<const std::uint8_t> plain) {
    DATA_BLOB in = input_blob(plain);
    BlobHolder out;
    // CRYPTPROTECT_UI_FORBIDDEN makes the call fail rather than show a prompt.
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
        return fail(last_error_text("CryptProtectData"));
    // The result is copied into the vector before BlobHolder zeroes and frees the system's buffer.
    return std::vector<std::uint8_t>(out.blob.pbData, out.blob.pbData + out.blob.cbData);
}

Result<std::vector<std::uint8_t>> WindowsSecrets::unprotect(std::span<const std::uint8_t> sealed) {
    DATA_BLOB in = input_blob(sealed);
    BlobHolder out;
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
        return fail(last_error_text("CryptUnprotectData"));
    return std::vector<std::uint8_t>(out.blob.pbData, out.blob.pbData + out.blob.cbData);
}

}  // namespace vexo::platform::windows_desktop
