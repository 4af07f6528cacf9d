#pragma once
// The account side as one object: what its background work runs with (the application, the API
// origin, the runtime), its ports onto the dictation pipeline, and the one outstanding browser
// sign-in. The program's assembly makes it once with its ports handed in; tests make their own.
// Its background tasks take copies of what they need, so one still running never reaches back
// into an object that is gone.
#include <memory>
#include <string>
#include <string_view>

#include "account/account_view.hpp"
#include "account/analytics.hpp"
#include "account/assist_config.hpp"
#include "account/ports.hpp"
#include "account/sign_in.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace vexo {

struct AccountDeps {
    // Its background work's context: the program hands in its system (the browser, the computer's
    // name) and its follow-ups; left without follow-ups, the account has a set of its own that
    // nothing answers.
    TaskContext context;
    AccountPorts ports;  // every member joined
    // The analytics queue this account flushes: the program hands in the one its pipeline fills;
    // left empty, the account makes a queue of its own.
    std::shared_ptr<analytics::Analytics> analytics{};
    // The cached account view: the program hands in the one its pipeline adds each dictation's
    // words to; left empty, the account makes its own.
    std::shared_ptr<AccountViewCache> view_cache{};
};

class Account : public std::enable_shared_from_this<Account> {
public:
    // Refuses ports left unjoined, naming them.
    static Result<std::shared_ptr<Account>> create(AccountDeps deps);
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // What background work without a caller runs with.
    TaskContext app_for_task() const { return context_; }
    PendingSignInSlot& pending_sign_in() { return pending_; }

    // --- sign-in (sign_in.hpp)
    // Opens the browser at the sign-in page with a fresh attempt; offline, notes on the pill that
    // sign-in opens when the network is back and wakes the connection watcher. Any thread.
    void start_sign_in();
    // The same against a given site origin (tests).
    void start_sign_in(std::string_view site_origin);
    // The deep-link event's listener: `payload` is a JSON array of URL texts.
    void on_deep_link(platform::AppHandle& app, const std::string& payload);
    // Sign-out: the tokens go, the organisation's configuration is forgotten, the parked live
    // session goes, the tray, the pill and the settings page follow. Every step runs; an error
    // when the tokens are still there afterwards.
    Result<void> sign_out();

    // --- the organisation's configuration and the assist tick (assist_config.hpp)
    // Starts a fetch in the background when a session exists.
    void refresh_assist_config();
    // One fetch; every failure is silent but for an unreadable answer, which is logged.
    Task<void> fetch_assist_config();
    Task<void> assist_loop();
    void spawn_assist_loop();
    // Set-up's part: the first configuration fetch when signed in, then the tick.
    void start_assist();

    // --- analytics (analytics.hpp)
    // Sends at most one batch (the 20 oldest queued events). Without an access token the batch is
    // dropped; whatever the answer, it is never queued again.
    Task<void> flush_analytics();
    void spawn_flush_analytics();
    analytics::Analytics& analytics() { return *analytics_; }

    // --- the account and plan view (account_view.hpp)
    // The view, built against this object's service unless `sources` says otherwise; kept in the
    // object's cache.
    Task<AccountView> account_view(bool fresh);
    Task<AccountView> account_view(bool fresh, AccountViewPorts sources);
    // Copies of the cached view's plan label and `words`; both none when no view is cached.
    std::pair<std::optional<std::string>, std::optional<Json>> cached_account_plan_and_words();
    // The finish of a hold: the dictated words added to the cached view's week count, then the
    // changed view emitted (an emit error is ignored).
    void add_words_to_account_view(platform::AppHandle& app, std::uint64_t words);
    AccountViewCache& view_cache() { return *view_cache_; }

    // The follow-ups it was made with (or its own).
    FollowUps& follow_ups() const { return *context_.follow_ups; }

private:
    explicit Account(AccountDeps deps);
    static TaskContext with_follow_ups(TaskContext context);
    // The follow-ups other parts reach the account side by (sign-in, the configuration refresh)
    // and the analytics queue's flush when it fills, answered as it is made: they reach this
    // object while it lives and do nothing after.
    void answer_follow_ups();

    TaskContext context_;
    AccountPorts ports_;
    // Shared with the flushes running on the runtime and with the pipeline that fills it.
    const std::shared_ptr<analytics::Analytics> analytics_;
    PendingSignInSlot pending_;
    // Shared with the view's tasks, which may still run after a test's object is gone.
    const std::shared_ptr<AccountViewCache> view_cache_;
};

}  // namespace vexo
