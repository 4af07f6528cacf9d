#pragma once
// Joins the pill and the dictation pipeline both ways: the pipeline's pill seam reaches the pill
// window, and the pill's buttons (stop, cancel, try again, the resting pill's start, sign in, the
// once-only notices) reach the hold and its neighbours.
#include <cstdint>
#include <memory>

#include "base/needed.hpp"
#include "platform/shell.hpp"

namespace vexo {
class Dictation;
}

namespace vexo::surfaces {

class Pill;

// The pill of one application joined to the pipeline whose holds it shows, made once both are:
// the pipeline's pill seam reaches the pill window (states sent before set-up makes the window
// wait in the pill's queue), and the pill's buttons reach the hold (stop, start hands-free,
// toggle, cancel the writing) and the hotkey engine's once-only notices. `app` must outlive it.
// Ending it takes the seam back (the pipeline's calls reach the recording pill again); the pill's
// ports keep their share of the pipeline until they are cleared.
class PillOnPipeline {
public:
    PillOnPipeline(platform::AppHandle& app, Needed<Pill> pill, Needed<Dictation> pipeline);
    ~PillOnPipeline();
    PillOnPipeline(const PillOnPipeline&) = delete;
    PillOnPipeline& operator=(const PillOnPipeline&) = delete;

private:
    std::uint64_t seam_;
};

}  // namespace vexo::surfaces
