#pragma once
// Browser sign-in: the slot of the one outstanding attempt, what reads the links, opening the
// site's sign-in page (or, offline, arranging for it when the network is back), the deep-link
// listener that recognises the sign-in callback and the settings link, and sign-out. The account
// object (account.hpp) runs them with its own slot and ports; the code exchange itself is
// token_exchange's.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/assist_config.hpp"  // TaskContext
#include "account/sign_in_url.hpp"
#include "account/token_exchange.hpp"  // WarmLive
#include "base/result.hpp"

namespace vexo::platform {
class AppHandle;
}

namespace vexo {

inline constexpr std::string_view settings_link_prefix = "vexo-dictation://settings";
inline constexpr std::string_view link_scheme = "vexo-dictation";

// The slot of the one outstanding sign-in: empty, or one attempt. A new attempt replaces the
// one before; a matching callback takes it out.
class PendingSignInSlot {
public:
    void replace(PendingSignIn attempt);
    bool holding() const;
    void clear();

    enum class Claim { Nothing, Foreign, Taken };
    struct Claimed {
        Claim claim = Claim::Nothing;
        std::optional<PendingSignIn> attempt;  // Taken only
    };
    // Takes the attempt out only when `state` belongs to it (compared in constant time).
    Claimed claim(const std::optional<std::string>& state);

private:
    mutable std::mutex mutex_;
    std::optional<PendingSignIn> pending_;
};

// Whether a callback's state belongs to the pending one: the pending state is not empty, both
// have the same length and every byte is equal. All bytes are looked at whatever they hold, so
// the time taken tells nothing about how much of a guess was right.
bool states_match(std::string_view pending, const std::optional<std::string>& link);

// The decoded "state" query parameter of a link; none when it does not parse or has none.
std::optional<std::string> link_state(std::string_view link);

// Opens `system`'s browser at `site`'s sign-in page with a fresh attempt in `pending`, the attempt
// named after the computer; offline, notes on the pill through `show_note` that sign-in opens when
// the network is back and wakes the connection watcher.
void start_sign_in(std::string_view site, platform::System* system, PendingSignInSlot& pending,
                   const std::function<void(const std::string& text, bool ok)>& show_note);

// The deep-link event's listener: `payload` is a JSON array of URL texts. The settings link opens
// the settings page (through the context's follow-ups); a sign-in callback that claims `pending`'s
// attempt exchanges its code on `context`'s runtime, and the new session warms `warm_live`.
void on_deep_link(platform::AppHandle& app, const TaskContext& context, PendingSignInSlot& pending,
                  const std::string& payload, const WarmLive& warm_live);

// Sign-out: the tokens go, the organisation's configuration is forgotten, the parked live session
// goes (`forget_parked_session`), the tray, the pill and the settings page follow (`follow_ups`).
// Every step runs; an error when the tokens are still there afterwards.
Result<void> sign_out(const FollowUps& follow_ups, const std::function<void()>& forget_parked_session);

// One desktop notification through the window shell; failing to show it is ignored.
void notify_user(platform::AppHandle& app, const std::string& title, const std::string& body);

// Puts the notifications in place on the running application: the follow-up other parts call and
// the keyring's notice (the account object installs its own follow-ups; set-up listens for links
// itself).
void install_account_services(platform::AppHandle& app, FollowUps& follow_ups);

}  // namespace vexo
