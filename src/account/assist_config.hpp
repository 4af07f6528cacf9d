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

#include "base/runtime.hpp"

namespace vexo::platform {
class AppHandle;
}

namespace vexo {

// What background work without a caller (the configuration fetch, the analytics flush, the
// sign-in exchange) runs with: the application, the API origin and the runtime it spawns on.
struct TaskContext {
    platform::AppHandle* app = nullptr;
    std::string api_origin;
    Runtime* runtime = nullptr;
};

// Set once, at set-up; later calls change nothing (answer false).
bool set_task_context(TaskContext context);
// A copy of the context; none before set-up stored it.
std::optional<TaskContext> app_for_task();
// Tests: forget the context.
void reset_task_context_for_tests();

// An `ETag` value worth sending back: visible ASCII (32 to 126) and tabs only.
std::optional<std::string> usable_etag(std::optional<std::string_view> header);

// Starts a fetch in the background when the context is stored and a session exists.
void refresh_assist_config();
void spawn_fetch_assist_config(const TaskContext& context);
// One fetch; every failure is silent but for an unreadable answer, which is logged.
Task<void> fetch_assist_config(TaskContext context);

// What a changed configuration sets off: the hotkeys chosen and registered again (notices
// allowed), then the tray and the pill refreshed.
void apply_config_change();

// The assist tick's waits and steps; the program's are the real sleep, `flush_analytics` and
// `refresh_assist_config`. A sleep that answers false ends the loop (tests only).
struct AssistTick {
    std::function<Task<bool>(std::chrono::seconds)> sleep;
    std::function<Task<void>()> flush;
    std::function<void()> refresh;
};
inline constexpr std::chrono::seconds assist_tick_period{60};
inline constexpr std::uint64_t assist_fetch_every = 5;

Task<void> assist_loop(AssistTick tick);
Task<void> assist_loop();
void spawn_assist_loop();

// Set-up's part in this order: store the context, fetch the configuration when signed in, start
// the tick.
void start_assist(TaskContext context);

}  // namespace vexo
