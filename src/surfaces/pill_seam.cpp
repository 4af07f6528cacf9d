#include "surfaces/pill_seam.hpp"

#include "dictation/ports.hpp"
#include "surfaces/pill.hpp"
#include "surfaces/pill_links.hpp"

namespace vexo::surfaces {

void connect_pill_to_pipeline(platform::AppHandle& app) {
    PillSeam seam;
    // The key-down showing reaches the pill through the main thread; the states that follow it
    // (typing, a quiet hold's cancel) take the same road, or a quick release could reach the page
    // before the press that opened it and leave the pill listening.
    seam.send_pill_state = [&app](const Json& state) {
        app.post([&app, state] { send_pill_state(app, state); });
    };
    seam.show_pill_for_hold_now = [&app](PillShowing showing) {
        std::optional<WindowHandle> target;
        if (showing.target) target = showing.target->window;
        show_pill_for_hold(app, target, showing.key_time, std::move(showing.state), showing.hold);
    };
    seam.eval_in_pill = [&app](const std::string& script) { eval_in_pill(app, script); };
    seam.pill_page_ready = [] { return pill_page_ready.load(); };
    seam.emit_event = [&app](const std::string& event, const Json& payload) { (void)app.emit_all(event, payload); };
    seam.show_ghost_words = [&app](const std::string& text, bool polished) {
        if (auto f = pill_links().show_ghost_words) f(app, text, polished);
        else note_missing_link("show_ghost_words");
    };
    install_pill_seam(std::move(seam));
}

}  // namespace vexo::surfaces
