#pragma once
// The dictation pipeline as the rest of the program meets it: the key engine's port onto the hold
// session's entry points, and the pipeline's start at set-up.
#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "dictation/dictation.hpp"
#include "hotkeys/ports.hpp"

namespace vexo {

// The hotkey engine's dispatcher and press chords reach the hold session through this port, and
// the paste-last chord the finish.
class PipelineDictationPort final : public hotkeys::DictationPort {
public:
    PipelineDictationPort(std::shared_ptr<HoldSession> hold, std::shared_ptr<FinishPipeline> finish)
        : hold_(std::move(hold)), finish_(std::move(finish)) {}

    bool recording() override;
    bool take_notice_shown() override;
    void hide_pill() override;
    void start_dictation(hotkeys::KeyChange keys) override;
    void stop_dictation(hotkeys::StopHow how) override;
    std::uint64_t hold_number() override;
    void stop_hold(std::uint64_t number) override;
    void show_ready_pill(bool on) override;
    void make_hold_hands_free() override;
    void request_hands_free() override;
    void on_backup_key(hotkeys::KeyChange change) override;
    void on_paste_last_key(hotkeys::KeyChange change) override;

private:
    const std::shared_ptr<HoldSession> hold_;
    const std::shared_ptr<FinishPipeline> finish_;
};

// The pipeline's start at set-up: live sockets run on `executor` (the program runtime's steady
// thread) and open at `ports.hold.api_origin`; the pipeline writes `flags`, the set the assembly
// shares with the surfaces, and is made over the ports the assembly joined (the words layer's and resting pill's surfaces, the delivery
// it made over the platform, the offline queue's runtime). Only the first call sets the live
// executor.
std::shared_ptr<Dictation> start_dictation_pipeline(Executor executor, DictationPorts ports,
                                                    std::shared_ptr<DictationFlags> flags);

}  // namespace vexo
