#pragma once
// The organisation's assist configuration: fetched with its entity tag (an unchanged one costs a
// 304), kept in the configuration slot, and re-applied to the hotkeys and the tray when it
// changed; and the assist tick, which sends queued analytics every minute and fetches the
// configuration again every fifth minute.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/ports.hpp"
#include "base/runtime.hpp"
#include "shared/follow_ups.hpp"

namespace vexo::platform {
class AppHandle;
class System;
}

namespace vexo {

// What background work without a caller (the configuration fetch, the analytics flush, the
// sign-in exchange) runs with: the application, the API origin, the runtime it spawns on, the
// system whose browser opens the site and whose name the sign-in gives, and the follow-ups it asks
// of the other parts.
struct TaskContext {
    platform::AppHandle* app = nullptr;
    std::string api_origin;
    Runtime* runtime = nullptr;
    platform::System* system = nullptr;
    std::shared_ptr<FollowUps> follow_ups{};
};

// An `ETag` value worth sending back: visible ASCII (32 to 126) and tabs only.
std::optional<std::string> usable_etag(std::optional<std::string_view> header);

// One fetch with the context's service; every failure is silent but for an unreadable answer,
// which is logged. A changed configuration sets off `apply_config_change`; a changed dictation
// language replaces the parked live session through `ports`. The account object's
// `fetch_assist_config` runs this.
Task<void> fetch_assist_config(TaskContext context, AccountPorts ports);

// The same, only when a session exists. Whether one exists is asked of the keyring on the
// runtime: the caller (the set-up step on the main thread, before ready) returns at once.
Task<void> fetch_when_signed_in(TaskContext context, AccountPorts ports);

// What a changed configuration sets off: the hotkeys chosen and registered again through `ports`,
// then the tray and the pill refreshed through `follow_ups`.
void apply_config_change(const AccountPorts& ports, const FollowUps& follow_ups);

// The assist tick's waits and steps; the program's are the real sleep and the account object's
// `flush_analytics` and `refresh_assist_config`. A sleep that answers false ends the loop (tests
// only).
struct AssistTick {
    std::function<Task<bool>(std::chrono::seconds)> sleep;
    std::function<Task<void>()> flush;
    std::function<void()> refresh;
};
inline constexpr std::chrono::seconds assist_tick_period{60};
inline constexpr std::uint64_t assist_fetch_every = 5;

Task<void> assist_loop(AssistTick tick);

}  // namespace vexo
