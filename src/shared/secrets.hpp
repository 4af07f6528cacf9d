#pragma once
// The program's few secrets for the signed-in user: in the system's credential store, or, when the
// store refuses one, in a per-user-protected vault file in the local app folder. Reading tells a
// missing secret apart from one that cannot be read. Blocking; callable from any thread.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/process_wide.hpp"
#include "base/result.hpp"

namespace vexo {

struct SecretLookup {
    enum class Kind { Found, Missing, Failed };
    Kind kind = Kind::Missing;
    std::string text;  // the secret when Found, the error when Failed

    static SecretLookup found(std::string secret) { return {Kind::Found, std::move(secret)}; }
    static SecretLookup missing() { return {Kind::Missing, {}}; }
    static SecretLookup failed(std::string error) { return {Kind::Failed, std::move(error)}; }
    bool is_found() const { return kind == Kind::Found; }
    bool operator==(const SecretLookup&) const = default;
};

inline constexpr std::string_view protect_error_text = "Windows could not protect the secret for this user";
inline constexpr std::string_view keychain_read_error_text = "the keychain could not be read";

// What a write does when neither the credential store nor the vault file will keep the secret.
// `ThisRun`, when the credential store cannot be reached at all (no service, locked, failing),
// keeps it in this process's memory instead: the write then succeeds and the person is told once
// that the keyring cannot be reached. A sign-in may last until the program ends; a key that seals
// data on disk must never live only in memory.
enum class WhenNotKept { Fail, ThisRun };

// Whether a read asks the credential store each time, or, once the secret was read or written in
// this run, answers from this run's memory: the session's tokens, so that a keyring locked or
// gone while the program runs does not sign the person out, and a hold does not ask the keyring.
enum class Recall { AskEachTime, KeepForTheRun };

SecretLookup secret_get(std::string_view service, std::string_view account, Recall recall = Recall::AskEachTime);
Result<void> secret_set(std::string_view service, std::string_view account, std::string_view secret,
                        WhenNotKept when_not_kept = WhenNotKept::Fail, Recall recall = Recall::AskEachTime);
// Forgets the secret in every place; every failure is ignored (nothing there is not an error).
void secret_delete(std::string_view service, std::string_view account);
// True while the secret lives only in memory (the keyring would not keep it).
bool kept_for_this_run_only(std::string_view service, std::string_view account);

// Tells the person once per run, in a desktop notification, that the keyring cannot be reached:
// the history waits and a sign-in lasts until the program ends. The notification goes through
// the function the account services install when the window shell is up.
using KeyringNotice = std::function<void(const std::string& title, const std::string& body)>;
void install_keyring_notice(KeyringNotice notice);
void tell_keyring_unavailable();
inline constexpr const char* keyring_unavailable_title = "Your history is locked";
inline constexpr const char* keyring_unavailable_body =
    "Your history is locked until the keyring is available. Nothing was deleted: your history and saved "
    "dictations open again once it is back. Until then, signing in lasts only until you quit.";
// This run's memory of the keyring: the secrets it would not keep, by (service, account), those
// read or written once that are kept for the run (`Recall::KeepForTheRun`), and whether the person
// was told. The process's installed one (see ProcessWide; a test starts from a
// fresh one, which tells again and holds no secret).
struct KeyringMemory {
    std::mutex lock;
    std::map<std::pair<std::string, std::string>, std::string, std::less<>> entries;
    std::map<std::pair<std::string, std::string>, std::string, std::less<>> recalled;
    std::atomic<bool> told{false};
    // Asked to tell before there was a way to: told as soon as there is.
    std::atomic<bool> tell_waiting{false};
};
ProcessWide<KeyringMemory>& keyring_memory();

// <local app folder>/vault/<first 16 bytes of SHA-256 of service "\n" account, hex>.bin; none
// without a local app folder.
std::optional<std::filesystem::path> vault_path(std::string_view service, std::string_view account);

enum class Protection { Protect, Unprotect };
// Per-user protection; every failure (and an empty output) is `protect_error_text`.
Result<std::vector<std::uint8_t>> protect_for_user(std::span<const std::uint8_t> bytes, Protection direction);

}  // namespace vexo
