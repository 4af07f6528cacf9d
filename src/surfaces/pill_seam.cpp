#include "surfaces/pill_seam.hpp"

#include <thread>

#include "base/log.hpp"
#include "dictation/dictation.hpp"
#include "dictation/ports.hpp"
#include "hotkeys/instance.hpp"
#include "surfaces/pill.hpp"
#include "surfaces/pill_ports.hpp"

namespace vexo::surfaces {
namespace {

// The pipeline's seam onto `pill`, bound to `app`.
PipelinePillPorts pill_seam(platform::AppHandle& app, std::shared_ptr<Pill> pill) {
    PipelinePillPorts seam;
    // The key-down showing reaches the pill through the main thread; the states that follow it
    // (typing, a quiet hold's cancel) take the same road, or a quick release could reach the page
    // before the press that opened it and leave the pill listening.
    seam.send_pill_state = [&app, pill](const Json& state) {
        app.post([&app, pill, state] { pill->send_state(app, state); });
    };
    seam.show_pill_for_hold_now = [&app, pill](PillShowing showing) {
        std::optional<WindowHandle> target;
        if (showing.target) target = showing.target->window;
        pill->show_for_hold(app, target, showing.key_time, std::move(showing.state), showing.hold);
    };
    seam.eval_in_pill = [&app](const std::string& script) { eval_in_pill(app, script); };
    seam.pill_page_ready = [pill] { return pill->page_ready.load(); };
    seam.emit_event = [&app](const std::string& event, const Json& payload) { (void)app.emit_all(event, payload); };
    seam.show_ghost_words = [&app, pill](const std::string& text, bool polished) {
        if (auto f = pill->ports().show_ghost_words) f(app, text, polished);
        else pill->note_missing_port("show_ghost_words");
    };
    return seam;
}

// The pill's ports onto the hold, sign-in's neighbours and the hotkey engine's notices.
void fill_hold_ports(Pill& pill, std::shared_ptr<Dictation> pipeline) {
    pill.install_ports([hold = pipeline->hold, finish = pipeline->finish, keys = pipeline->hotkeys](PillPorts& l) {
        l.stop_dictation = [hold](AppHandle&, hotkeys::StopHow how) { hold->stop_dictation(how); };
        // A start waits for the microphone (up to seconds): not on the command's runtime.
        l.start_hands_free = [hold](AppHandle&) { hold->start_hands_free(); };
        l.toggle_hands_free = [hold](AppHandle&) { hold->toggle_hands_free(); };
        l.cancel_writing = [finish] { return finish->cancel_writing(); };
        // The keys already said live in the hotkey engine's saved record.
        l.notify_once = [keys](std::string_view key, std::string_view title, std::string_view body) {
            if (auto engine = keys->service()) return engine->notify_once(key, title, body);
            log_line("dictation",
                     "the notice " + std::string(key) + " was not shown: the hotkey engine is not running");
        };
    });
}

}  // namespace

PillOnPipeline::PillOnPipeline(platform::AppHandle& app, Needed<Pill> pill, Needed<Dictation> pipeline)
    : seam_(install_pill_seam(pill_seam(app, pill))) {
    fill_hold_ports(*pill, pipeline);
}

PillOnPipeline::~PillOnPipeline() { remove_pill_seam(seam_); }

}  // namespace vexo::surfaces
