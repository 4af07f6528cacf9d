#include "account/account.hpp"

#include "account/analytics.hpp"
#include "shared/hooks.hpp"
#include "shared/page_command.hpp"

namespace vexo {

Result<std::shared_ptr<Account>> Account::create(AccountDeps deps) {
    if (auto missing = deps.ports.missing(); !missing.empty()) {
        std::string names;
        for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
        return fail("the account side's ports are not all joined: " + names);
    }
    return std::shared_ptr<Account>(new Account(std::move(deps)));
}

Account::Account(AccountDeps deps)
    : context_(std::move(deps.context)),
      ports_(std::move(deps.ports)),
      analytics_(deps.analytics ? std::move(deps.analytics) : analytics::Analytics::create()) {}

void Account::install_follow_ups() {
    std::weak_ptr<Account> weak = weak_from_this();
    hooks::install([weak](hooks::FollowUpPorts& h) {
        h.refresh_assist_config = [weak] {
            if (auto account = weak.lock()) account->refresh_assist_config();
        };
        h.start_sign_in = [weak] {
            if (auto account = weak.lock()) account->start_sign_in();
        };
        h.sign_out = [weak]() -> Result<void> {
            if (auto account = weak.lock()) return account->sign_out();
            return fail(std::string(not_available_text));
        };
    });
    // The queue keeps this call: it holds the queue by a weak share, or the two would keep each
    // other alive.
    std::weak_ptr<analytics::Analytics> queue = analytics_;
    analytics_->flush_when_full([weak, queue] {
        if (auto account = weak.lock()) return account->spawn_flush_analytics();
        // Nothing to send with: the full batch goes, as a flush without a session would drop it.
        if (auto full = queue.lock()) (void)full->take_analytics_batch();
    });
}

}  // namespace vexo
