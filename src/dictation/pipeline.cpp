#include "dictation/pipeline.hpp"

#include "dictation/flags.hpp"
#include "dictation/hold.hpp"
#include "dictation/live_socket.hpp"
#include "dictation/notices.hpp"
#include "dictation/paste_last.hpp"
#include "dictation/ports.hpp"

namespace vexo {

bool PipelineDictationPort::recording() { return vexo::recording.load(); }
bool PipelineDictationPort::take_notice_shown() { return notice_shown.exchange(false); }
void PipelineDictationPort::hide_pill() { vexo::hide_pill(); }
void PipelineDictationPort::start_dictation(hotkeys::KeyChange keys) {
    vexo::start_dictation(keys == hotkeys::KeyChange::Pressed);
}
void PipelineDictationPort::stop_dictation(hotkeys::StopHow how) { vexo::stop_dictation(how == hotkeys::StopHow::Cancel); }
std::uint64_t PipelineDictationPort::hold_number() { return vexo::hold_number.load(); }
void PipelineDictationPort::stop_hold(std::uint64_t number) { stop_dictation_for(number, false); }
void PipelineDictationPort::show_ready_pill(bool on) { vexo::show_ready_pill(on); }

void PipelineDictationPort::make_hold_hands_free() {
    hold_hands_free = true;
    send_pill_state(Json{{"state", "locked"}});
}

void PipelineDictationPort::request_hands_free() { hands_free_requested = true; }
void PipelineDictationPort::on_backup_key(hotkeys::KeyChange change) {
    vexo::on_backup_key(change == hotkeys::KeyChange::Pressed);
}

void PipelineDictationPort::on_paste_last_key(hotkeys::KeyChange change) { vexo::on_paste_last_key(change); }

hotkeys::DictationPort& dictation_port() {
    static PipelineDictationPort port;
    return port;
}

void start_dictation_pipeline(Executor executor, std::string api_origin) {
    set_live_executor(std::move(executor));
    HoldPorts deps;
    deps.api_origin = std::move(api_origin);
    set_hold_deps(std::move(deps));
}

}  // namespace vexo
