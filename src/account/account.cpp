/*
 * Builds the account side and hands each call to a free function, passing along the stored task
 * context, the ports, the analytics queue and the account-view cache. Construction goes through
 * create. It refuses ports with any unjoined member, and only once a shared owner exists does it
 * wire the follow-up hooks and the full-queue flush, since both capture weak references to the
 * object. Background work (the assist-config fetch, the assist tick loop and analytics flushes) is
 * spawned on the context's runtime. When no runtime is stored, that work is skipped, or its batch
 * is dropped.
 */
#include "account/account.hpp"

#include "account/analytics.hpp"
#include "base/log.hpp"
#include "shared/helpers.hpp"

namespace vexo {

// Missing names are joined with ", ", so two missing ports "a" and "b" give "a, b" at the end of
// the failure message.
Result<std::shared_ptr<Account>> Account::create(AccountDeps deps) {
    if (auto missing = deps.ports.missing(); !missing.empty()) {
        std::string names;
        for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
        return fail("the account side's ports are not all joined: " + names);
    }
    // answer_follow_ups uses weak_from_this, which is empty until a shared_ptr owns the object, so
    // the wiring has to follow this line and cannot live in the constructor.
    auto account = std::shared_ptr<Account>(new Account(std::move(deps)));
    account->answer_follow_ups();
    return account;
}

// The default cache takes context_.follow_ups, so it gets the queue made by with_follow_ups only
// if context_ is declared, and thus initialised, before view_cache_.
Account::Account(AccountDeps deps)
    : context_(with_follow_ups(std::move(deps.context))),
      ports_(std::move(deps.ports)),
      analytics_(deps.analytics ? std::move(deps.analytics) : analytics::Analytics::create()),
      view_cache_(deps.view_cache ? std::move(deps.view_cache) : std::make_shared<AccountViewCache>(context_.follow_ups)) {}

// A supplied queue is kept. Otherwise a fresh one is made, so later code such as sign_out can
// dereference follow_ups without a null check.
TaskContext Account::with_follow_ups(TaskContext context) {
    if (!context.follow_ups) context.follow_ups = std::make_shared<FollowUps>();
    return context;
}

void Account::start_sign_in() { start_sign_in(site_origin()); }

void Account::start_sign_in(std::string_view site) {
    vexo::start_sign_in(site, context_.system, pending_, ports_.show_note);
}

void Account::on_deep_link(platform::AppHandle& app, const std::string& payload) {
    vexo::on_deep_link(app, context_, pending_, payload, ports_.warm_live_session);
}

Result<void> Account::sign_out() { return vexo::sign_out(*context_.follow_ups, ports_.forget_parked_session); }

// Does nothing when no runtime is stored. The spawned task comes from fetch_when_signed_in.
void Account::refresh_assist_config() {
    if (context_.runtime) context_.runtime->spawn(fetch_when_signed_in(context_, ports_));
}

Task<void> Account::fetch_assist_config() { return vexo::fetch_assist_config(context_, ports_); }

Task<void> Account::assist_loop() {
    AssistTick tick;
    // The sleep hook always reports true once its wait is over.
    tick.sleep = [](std::chrono::seconds wait) -> Task<bool> {
        co_await sleep_for(wait);
        co_return true;
    };
    // Copies the context and shares the queue, so a flush still runs after the account itself is
    // gone.
    tick.flush = [context = context_, queue = analytics_] { return analytics::flush_analytics(queue, context); };
    // The tick may outlive the object (a test's): it refreshes only while the object lives.
    tick.refresh = [weak = weak_from_this()] {
        if (auto account = weak.lock()) account->refresh_assist_config();
    };
    return vexo::assist_loop(std::move(tick));
}

void Account::spawn_assist_loop() {
    if (!context_.runtime) {
        log_line("app", "the assist tick cannot start before the background-task context is stored");
        return;
    }
    context_.runtime->spawn(assist_loop());
}

void Account::start_assist() {
    refresh_assist_config();
    spawn_assist_loop();
}

Task<void> Account::flush_analytics() { return analytics::flush_analytics(analytics_, context_); }

void Account::spawn_flush_analytics() {
    if (context_.runtime) {
        context_.runtime->spawn(flush_analytics());
        return;
    }
    // Nothing to run a flush on: its batch would be dropped for want of the runtime, so drop it here.
    (void)analytics_->take_analytics_batch();
}

// The short form takes its only source, the API origin, from the stored context.
Task<AccountView> Account::account_view(bool fresh) {
    return vexo::account_view(view_cache_, fresh, AccountViewPorts{context_.api_origin});
}
Task<AccountView> Account::account_view(bool fresh, AccountViewPorts sources) {
    return vexo::account_view(view_cache_, fresh, std::move(sources));
}

std::pair<std::optional<std::string>, std::optional<Json>> Account::cached_account_plan_and_words() {
    return view_cache_->plan_and_words();
}

void Account::add_words_to_account_view(platform::AppHandle& app, std::uint64_t words) {
    vexo::add_words_to_account_view(*view_cache_, app, words);
}

// Both hooks hold weak references, so a follow-up that fires after the account is destroyed does
// nothing.
void Account::answer_follow_ups() {
    std::weak_ptr<Account> weak = weak_from_this();
    context_.follow_ups->install([weak](FollowUpPorts& h) {
        h.refresh_assist_config = [weak] {
            if (auto account = weak.lock()) account->refresh_assist_config();
        };
        h.start_sign_in = [weak] {
            if (auto account = weak.lock()) account->start_sign_in();
        };
    });
    // The queue keeps this call: it holds the queue by a weak share, or the two would keep each
    // other alive.
    std::weak_ptr<analytics::Analytics> queue = analytics_;
    // While the account lives, a full queue spawns a flush, and spawn_flush_analytics drops the
    // batch itself when there is no runtime.
    analytics_->flush_when_full([weak, queue] {
        if (auto account = weak.lock()) return account->spawn_flush_analytics();
        // Nothing to send with: the full batch goes, as a flush without a session would drop it.
        if (auto full = queue.lock()) (void)full->take_analytics_batch();
    });
}

}  // namespace vexo
