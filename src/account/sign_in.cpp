#include "account/sign_in.hpp"

#include "account/assist_config.hpp"
#include "account/session_tokens.hpp"
#include "account/token_exchange.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/url.hpp"
#include "platform/shell.hpp"
#include "shared/helpers.hpp"
#include "shared/network_watcher.hpp"
#include "shared/org_config.hpp"
#include "shared/secrets.hpp"

namespace vexo {
namespace {

constexpr const char* offline_note = "You're offline. We'll open sign-in when you're back.";
constexpr const char* old_page_title = "That sign-in page was an old one";
constexpr const char* old_page_body =
    "A newer sign-in was started after it, so this one was not used. Finish on the newest page, or choose Sign in "
    "again.";

// The redirect URI qualifies, and so do a link of the scheme with an empty host and a path
// beginning /auth, and one written without the two slashes whose path begins auth.
// The query as the link wrote it: normalising may decode "%2B" to "+", which a form-encoded
// query then reads as a space.
std::string_view written_query(std::string_view link) {
    auto hash = link.find('#');
    if (hash != std::string_view::npos) link = link.substr(0, hash);
    auto mark = link.find('?');
    return mark == std::string_view::npos ? std::string_view() : link.substr(mark + 1);
}

bool is_callback(const Url& url) {
    return url.scheme == link_scheme &&
           (url.host == "auth" || url.path.starts_with("/auth") || url.path.starts_with("auth"));
}

void handle_sign_in_callback(platform::AppHandle& app, const TaskContext& context, PendingSignInSlot& pending,
                             std::string_view link, const WarmLive& warm_live) {
    auto code = query_param(written_query(link), "code");
    if (!code || code->empty()) return;
    if (!context.runtime) {
        log_line("auth", "a callback arrived before the program was ready: ignoring, still waiting");
        return;
    }
    auto state = link_state(link);
    auto claimed = pending.claim(state);
    switch (claimed.claim) {
        case PendingSignInSlot::Claim::Nothing:
            log_line("auth", "a callback arrived with no sign-in outstanding: ignoring");
            return;
        case PendingSignInSlot::Claim::Foreign: {
            log_line("auth", "a callback arrived that is not this sign-in's: ignoring, still waiting");
            if (state && !state->empty()) notify_user(app, old_page_title, old_page_body);
            return;
        }
        case PendingSignInSlot::Claim::Taken:
            spawn_exchange_code(*context.runtime, context.api_origin, std::move(*code),
                                std::move(claimed.attempt->verifier), context.follow_ups, warm_live);
            return;
    }
}

}  // namespace

void PendingSignInSlot::replace(PendingSignIn attempt) {
    std::lock_guard guard(mutex_);
    pending_ = std::move(attempt);
}

bool PendingSignInSlot::holding() const {
    std::lock_guard guard(mutex_);
    return pending_.has_value();
}

void PendingSignInSlot::clear() {
    std::lock_guard guard(mutex_);
    pending_.reset();
}

PendingSignInSlot::Claimed PendingSignInSlot::claim(const std::optional<std::string>& state) {
    // The comparison runs under the lock, so a callback and a new sign-in cannot interleave.
    std::lock_guard guard(mutex_);
    if (!pending_) return {Claim::Nothing, std::nullopt};
    if (!states_match(pending_->state, state)) return {Claim::Foreign, std::nullopt};
    Claimed out{Claim::Taken, std::move(pending_)};
    pending_.reset();
    return out;
}

bool states_match(std::string_view pending, const std::optional<std::string>& link) {
    if (pending.empty() || !link || link->size() != pending.size()) return false;
    // Every byte difference is folded in before the result is looked at.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < pending.size(); ++i)
        diff = diff | static_cast<unsigned char>(pending[i] ^ (*link)[i]);
    return diff == 0;
}

std::optional<std::string> link_state(std::string_view link) {
    if (!parse_url(link)) return std::nullopt;
    return query_param(written_query(link), "state");
}

void start_sign_in(std::string_view site, platform::System* system, PendingSignInSlot& pending,
                   const std::function<void(const std::string& text, bool ok)>& show_note) {
    if (!online.load()) {
        // set_online takes the flag when the service is back and starts the sign-in then, once
        // however many times it was asked for.
        sign_in_wanted = true;
        show_note(offline_note, false);
        // The watcher probes the service at once instead of at its next scheduled probe.
        connection_wakeup().wake();
        return;
    }
    if (!system) {
        log_line("auth", "the sign-in could not start: there is no system browser to open it in");
        return;
    }
    auto attempt = new_pkce();
    if (!attempt) {
        log_line("auth", "the sign-in could not start: " + attempt.error());
        return;
    }
    auto url = sign_in_url(site, attempt->challenge, attempt->state, computer_name(*system));
    pending.replace(std::move(*attempt));
    log_line("auth", "opening the sign-in page at " + std::string(site));
    if (auto opened = open_in_browser(*system, url); !opened)
        log_line("auth", "the browser could not be opened: " + opened.error());
}

void on_deep_link(platform::AppHandle& app, const TaskContext& context, PendingSignInSlot& pending,
                  const std::string& payload, const WarmLive& warm_live) {
    auto parsed = parse_json(payload);
    if (!parsed || !parsed->is_array()) return;
    std::vector<std::pair<std::string, Url>> links;
    for (const auto& item : *parsed) {
        if (!item.is_string()) return;
        const auto& text = item.get_ref<const std::string&>();
        auto url = parse_url(text);
        if (!url) return;  // one bad element voids the whole event
        links.emplace_back(text, std::move(*url));
    }
    for (const auto& [text, url] : links) {
        if (url.normalized.starts_with(settings_link_prefix)) {
            context.follow_ups->open_settings("general");
            continue;
        }
        if (is_callback(url)) handle_sign_in_callback(app, context, pending, text, warm_live);
    }
}

void notify_user(platform::AppHandle& app, const std::string& title, const std::string& body) {
    (void)app.notify(title, body);
}

void install_account_services(platform::AppHandle& app, FollowUps& follow_ups) {
    follow_ups.install([&app](FollowUpPorts& h) {
        h.notify_user = [app = &app](const std::string& title, const std::string& body) {
            notify_user(*app, title, body);
        };
    });
    install_keyring_notice([app = &app](const std::string& title, const std::string& body) {
        notify_user(*app, title, body);
    });
}

Result<void> sign_out(const FollowUps& follow_ups, const std::function<void()>& forget_parked_session) {
    delete_session_tokens();
    clear_assist_config();
    // The warm socket was opened for the person who signed out: the next hold must not run on it.
    forget_parked_session();
    follow_ups.refresh_tray_and_pill();
    follow_ups.reload_settings_page();
    log_line("auth", "signed out");
    // The deletion ignores its failures: a token still readable afterwards means the person is
    // still signed in, and the page must not say otherwise.
    if (is_signed_in()) return fail("You are still signed in: the saved sign-in could not be removed. Try again.");
    return {};
}

}  // namespace vexo
