#pragma once
// Joins the pill and the dictation pipeline both ways: the pipeline's pill seam reaches the pill
// window, and the pill's buttons (stop, cancel, try again, the resting pill's start, sign in, the
// once-only notices) reach the hold and its neighbours.
#include <memory>

#include "platform/shell.hpp"

namespace vexo {
class Dictation;
}

namespace vexo::surfaces {

class Pill;

// Called once when the shell is assembled; `app` must live as long as the program. The pipeline's
// seam keeps `pill`. The pill window itself is made later, at set-up: states sent before that wait
// in the pill's queue.
void connect_pill_to_pipeline(platform::AppHandle& app, std::shared_ptr<Pill> pill);

// Installs the pill's ports onto the hold (stop, start hands-free, toggle, cancel the writing), to
// sign-in and to the hotkey engine's once-only notices.
void install_pill_hold_ports(Pill& pill, std::shared_ptr<Dictation> pipeline);

}  // namespace vexo::surfaces
