#pragma once
// The account and plan view: who is signed in, whether dictation is switched off, and what the
// plan allows, as the settings page, the tray panel and the pill show it. Built from the sign-in
// state, the organisation's switch and the service's /dictation/me answer; the last view is kept
// in memory for 60 s, and the plan part of the last answer on disk for showing while offline.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "platform/shell.hpp"
#include "shared/follow_ups.hpp"

namespace vexo {

struct AccountView {
    bool signedIn = false;
    std::optional<std::string> email;
    std::optional<std::string> plan;  // the plan's display label
    std::optional<Json> words;        // the week's words, passed through as the service shaped them
    std::optional<std::string> off;   // why dictation is switched off; none when allowed
    std::optional<bool> limited;
    std::optional<std::string> planId;
    std::optional<std::string> status;
    std::optional<std::uint64_t> renewsAt;  // ms since 1970
    std::optional<bool> ending;
    std::optional<bool> plansOpen;
    std::optional<bool> managed;
    std::optional<std::string> announcement;
    bool offline = false;  // the plan fields come from account-cache.json
    // The sign-in lives only in memory (the keyring would not keep it): it ends with the program.
    // Written to the page only when true.
    bool thisRunOnly = false;
    bool operator==(const AccountView&) const = default;
};

inline constexpr const char* account_event = "settings:account";

// The fourteen keys in declared order, a missing value as null. Copies of an AccountView are deep,
// so a copy taken under the cache lock can be sent after the lock is released.
Json account_view_json(const AccountView& view);
std::string write_account_view(const AccountView& view);

// The service's /dictation/me answer laid over a view built from the sign-in state; a key of the
// wrong type counts as absent.
void fill_from_answer(AccountView& view, const Json& answer);

// The last view built and when (monotonic ms). Held only to copy or replace the pair.
struct CachedAccountView {
    std::uint64_t made_ms = 0;
    AccountView view;
};
struct AccountCacheGuard {
    std::unique_lock<std::mutex> lock;
    std::optional<CachedAccountView>& slot;
};

// The in-memory copy of the last view (the account object holds the program's). A reload of the
// settings page (after sign-in, sign-out and a saved change) empties it.
class AccountViewCache {
public:
    // `follow_ups` counts the settings page's reloads.
    explicit AccountViewCache(std::shared_ptr<const FollowUps> follow_ups) : follow_ups_(std::move(follow_ups)) {}
    AccountCacheGuard lock();
    // Copies of the cached view's plan label and `words`; both none when no view is cached.
    std::pair<std::optional<std::string>, std::optional<Json>> plan_and_words();
    void clear();
    // The finish of a hold: adds the dictated words to the cached view's week count (the made-at
    // instant unchanged) and answers the changed copy; none when no view with a countable
    // `words.used` is cached.
    std::optional<AccountView> add_words(std::uint64_t words);

private:
    const std::shared_ptr<const FollowUps> follow_ups_;
    std::mutex mutex_;
    std::optional<CachedAccountView> cached_;
    // The settings page reloads the cache was made after: a reload builds the page's view again.
    std::uint64_t reloads_ = 0;
};

// Whether a cached view may be answered again: made at most 59 whole seconds ago, and for the
// same signed-in state and the same account as now.
bool cached_view_current(const CachedAccountView& cached, std::uint64_t now_ms, bool signed_in,
                         const std::optional<std::string>& email);

// Paths in the local app folder; none without one.
std::optional<std::filesystem::path> account_cache_path();
std::optional<std::filesystem::path> settings_cache_path();
// Compact JSON written whole in place; parent folders made first; every error ignored.
void write_json_file(const std::filesystem::path& path, const Json& value);

// The view marked offline, with the plan label, words and limited flag of account-cache.json when
// the file was written for the same account (the view's e-mail address).
AccountView account_from_cache(AccountView view);

struct AccountViewPorts {
    std::string api_origin;
    std::function<std::uint64_t()> now_ms = monotonic_ms;  // the cache's clock
};

// Never fails: every failure ends in some view. Without `fresh`, a current cached view is answered
// without asking the service. The view built is kept in `cache`.
Task<AccountView> account_view(std::shared_ptr<AccountViewCache> cache, bool fresh, AccountViewPorts sources);

// Sends the view to every page as `settings:account`.
Result<void> emit_account_view(platform::AppHandle& app, const AccountView& view);
// The cached view's words used grow by `words`; a view that changed is sent to the pages (none
// listening is fine).
void add_words_to_account_view(AccountViewCache& cache, platform::AppHandle& app, std::uint64_t words);

}  // namespace vexo
