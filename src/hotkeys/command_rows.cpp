#include "base/gcc12_coroutines.hpp"

#include "hotkeys/command_rows.hpp"

#include "hotkeys/service.hpp"

namespace vexo::hotkeys {
namespace {

// The engine is looked up first and the arguments read before it is needed, so a mistyped call is
// refused even without an engine (`keys` then holds the "not available" answer).

Task<Result<Json>> hotkeys_view_body(RoutedCall, Result<std::shared_ptr<Hotkeys>> keys) {
    if (!keys) co_return fail(keys.error());
    co_return (*keys)->hotkeys_view();
}

// The action and the chord that checking and setting a key both take.
struct ActionChord {
    std::string action;
    std::string chord;
};

Result<ActionChord> action_and_chord(const RoutedCall& c) {
    const auto args = c.args();
    auto action = args.text("action");
    if (!action) return fail(action.error());
    auto chord = args.text("chord");
    if (!chord) return fail(chord.error());
    return ActionChord{std::move(*action), std::move(*chord)};
}

Task<Result<Json>> hotkeys_check_body(RoutedCall c, Result<std::shared_ptr<Hotkeys>> keys) {
    auto given = action_and_chord(c);
    if (!given) co_return fail(given.error());
    if (!keys) co_return fail(keys.error());
    co_return (*keys)->hotkeys_check(given->action, given->chord);
}

Task<Result<Json>> hotkeys_set_body(RoutedCall c, Result<std::shared_ptr<Hotkeys>> keys) {
    auto given = action_and_chord(c);
    if (!given) co_return fail(given.error());
    if (!keys) co_return fail(keys.error());
    co_return (*keys)->hotkeys_set(given->action, given->chord);
}

Task<Result<Json>> hotkeys_reset_body(RoutedCall c, Result<std::shared_ptr<Hotkeys>> keys) {
    auto action = c.args().text("action");
    if (!action) co_return fail(action.error());
    if (!keys) co_return fail(keys.error());
    co_return (*keys)->hotkeys_reset(*action);
}

Task<Result<Json>> hotkeys_record_body(RoutedCall c, Result<std::shared_ptr<Hotkeys>> keys) {
    const auto args = c.args();
    auto on = args.boolean("on");
    if (!on) co_return fail(on.error());
    auto action = args.optional_text("action");
    if (!action) co_return fail(action.error());
    if (!keys) co_return fail(keys.error());
    (*keys)->hotkeys_record(*on, *action);
    co_return Json(nullptr);
}

Task<Result<Json>> hotkeys_trying_body(RoutedCall c, Result<std::shared_ptr<Hotkeys>> keys) {
    auto on = c.args().boolean("on");
    if (!on) co_return fail(on.error());
    if (!keys) co_return fail(keys.error());
    (*keys)->hotkeys_trying(*on, c.call.window_label);
    co_return Json(nullptr);
}

Task<Result<Json>> hotkeys_page_key_body(RoutedCall c, Result<std::shared_ptr<Hotkeys>> keys) {
    const auto args = c.args();
    auto code = args.text("code");
    if (!code) co_return fail(code.error());
    auto down = args.boolean("down");
    if (!down) co_return fail(down.error());
    if (!keys) co_return fail(keys.error());
    (*keys)->hotkeys_page_key(*code, *down);
    co_return Json(nullptr);
}

Task<Result<Json>> hotkeys_choices_body(RoutedCall, Result<std::shared_ptr<Hotkeys>> keys) {
    if (!keys) co_return fail(keys.error());
    co_return (*keys)->hotkeys_choices();
}

Task<Result<Json>> hotkeys_clashes_body(RoutedCall c, Result<std::shared_ptr<Hotkeys>> keys) {
    if (!keys) co_return fail(keys.error());
    // The process listing blocks. The job is made before it is awaited: GCC 12 ends a temporary
    // made inside a co_await twice, and the lambda holds a share of the engine.
    auto job = c.runtime->run_blocking([keys = *keys] { return keys->hotkeys_clashes(); });
    co_return co_await std::move(job);
}

// A body that is given the engine as it stands when the call arrives.
using EngineBody = Task<Result<Json>> (*)(RoutedCall, Result<std::shared_ptr<Hotkeys>>);
AsyncBody with_engine(EnginePort engine, EngineBody body) {
    return [engine = std::move(engine), body](RoutedCall c) { return body(std::move(c), reach(engine)); };
}

}  // namespace

std::vector<CommandRow> command_rows(EnginePort engine) {
    return {
        {"hotkeys_view", with_engine(engine, &hotkeys_view_body)},
        {"hotkeys_check", with_engine(engine, &hotkeys_check_body)},
        {"hotkeys_set", with_engine(engine, &hotkeys_set_body)},
        {"hotkeys_reset", with_engine(engine, &hotkeys_reset_body)},
        {"hotkeys_record", with_engine(engine, &hotkeys_record_body)},
        {"hotkeys_trying", with_engine(engine, &hotkeys_trying_body)},
        {"hotkeys_page_key", with_engine(engine, &hotkeys_page_key_body)},
        {"hotkeys_choices", with_engine(engine, &hotkeys_choices_body)},
        {"hotkeys_clashes", with_engine(engine, &hotkeys_clashes_body)},
    };
}

}  // namespace vexo::hotkeys
