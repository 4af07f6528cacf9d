/*
 * Adapts the hotkey engine's `DictationPort` onto the dictation pipeline: each call forwards to
 * the hold session, except the paste-last key, which goes to the finish pipeline, and the flag
 * reads are atomic. `start_dictation_pipeline` builds the live sessions over the given executor
 * and makes the `Dictation` over the joined ports and shared flags.
 */
#include "dictation/pipeline.hpp"

#include "dictation/ports.hpp"

namespace vexo {

bool PipelineDictationPort::recording() { return hold_->flags().recording.load(); }
// `exchange(false)` reads and clears in one step, so a shown notice is reported to one caller
// only; later calls answer false until it is set again.
bool PipelineDictationPort::take_notice_shown() { return hold_->flags().notice_shown.exchange(false); }
void PipelineDictationPort::hide_pill() { vexo::hide_pill(); }
// The dispatcher's start never waits for the microphone: the keys after it are acted on as they come.
void PipelineDictationPort::start_dictation(hotkeys::KeyChange keys) {
    // A release ends the hold with `StopHow::Keep`; a press starts one without waiting for the
    // microphone.
    if (keys == hotkeys::KeyChange::Released) return hold_->stop_dictation(hotkeys::StopHow::Keep);
    hold_->start_dictation_without_waiting();
}
void PipelineDictationPort::stop_dictation(hotkeys::StopHow how) { hold_->stop_dictation(how); }
std::uint64_t PipelineDictationPort::hold_number() { return hold_->flags().hold_number.load(); }
void PipelineDictationPort::stop_hold(std::uint64_t number) { hold_->stop_dictation_for(number, hotkeys::StopHow::Keep); }
void PipelineDictationPort::show_ready_pill(bool on) { hold_->show_ready_pill(on); }
void PipelineDictationPort::make_hold_hands_free() { hold_->make_hold_hands_free(); }
void PipelineDictationPort::request_hands_free() { hold_->request_hands_free(); }
void PipelineDictationPort::on_backup_key(hotkeys::KeyChange change) { hold_->on_backup_key(change); }
void PipelineDictationPort::on_paste_last_key(hotkeys::KeyChange change) { finish_->on_paste_last_key(change); }

std::shared_ptr<Dictation> start_dictation_pipeline(Executor executor, DictationPorts ports,
                                                    std::shared_ptr<DictationFlags> flags) {
    LivePorts live;
    live.executor = std::move(executor);
    // The new live sessions overwrite whatever `ports.live` the caller passed in.
    ports.live = LiveSessions::create(std::move(live));
    return Dictation::create(std::move(ports), std::move(flags));
}

}  // namespace vexo
