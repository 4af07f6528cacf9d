#include "account/assist_config.hpp"

#include "base/gcc12_coroutines.hpp"

#include "account/session_tokens.hpp"
#include "account/token_refresh.hpp"
#include "base/log.hpp"
#include "shared/http_client.hpp"
#include "shared/org_config.hpp"

namespace vexo {

std::optional<std::string> usable_etag(std::optional<std::string_view> header) {
    if (!header) return std::nullopt;
    for (unsigned char c : *header)
        if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
    return std::string(*header);
}

Task<void> fetch_assist_config(TaskContext context, AccountPorts ports) {
    // Taken before the token: a sign-out from here on moves it, and this answer is then dropped.
    const std::uint64_t generation = lock_assist_config().generation;
    auto token = co_await access_token_for_request(context.api_origin);
    if (!token) co_return;
    std::optional<std::string> etag = lock_assist_config().slot.etag;

    auto client = http_client();
    if (!client) co_return;
    HttpRequest request;
    request.url = api_url(context.api_origin, "/api/v1/me/devices/assist-config");
    request.header("Authorization", "Bearer " + *token);
    if (etag) request.header("If-None-Match", *etag);
    request.timeout = timeouts::assist_config;
    auto answer = co_await client->send(std::move(request));
    // 304 lands here too: the stored configuration and tag stay as they are.
    if (!answer || !answer->success()) co_return;

    auto tag = usable_etag(answer->header("ETag"));
    auto config = read_config_text(answer->body);
    if (!config) {
        log_line("app", "the organisation's configuration could not be read, keeping the one in force: " +
                            log_peer(config.error()));
        co_return;
    }
    bool changed = false;
    const auto language_before = dictation_language();
    {
        auto guard = lock_assist_config();
        if (guard.generation != generation) co_return;
        changed = !guard.slot.config || *guard.slot.config != *config;
        guard.slot.config = std::move(*config);
        guard.slot.etag = std::move(tag);
    }
    if (changed) apply_config_change(ports, *context.follow_ups);
    // The parked live session was opened with the old language (the person's own setting, when
    // there is one, is not changed by the organisation's).
    if (dictation_language() != language_before) ports.replace_parked_session(context.api_origin);
}

void apply_config_change(const AccountPorts& ports, const FollowUps& follow_ups) {
    ports.apply_hotkeys();
    follow_ups.refresh_tray_and_pill();
}

Task<void> assist_loop(AssistTick tick) {
    std::uint64_t passes = 0;
    for (;;) {
        // A plain sleep after each pass, so passes drift by the time a pass takes.
        auto sleep = tick.sleep(assist_tick_period);
        if (!co_await std::move(sleep)) co_return;
        auto flush = tick.flush();
        co_await std::move(flush);
        if (++passes % assist_fetch_every == 0) tick.refresh();
    }
}

Task<void> fetch_when_signed_in(TaskContext context, AccountPorts ports) {
    bool session = read_session_token(refresh_token_name).has_value() || stored_access_token().has_value();
    if (!session) co_return;
    auto fetch = fetch_assist_config(std::move(context), std::move(ports));
    co_await std::move(fetch);
}

}  // namespace vexo
