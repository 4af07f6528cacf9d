// Compiled by the `parts_needed/*` tests, never linked. Each case makes one part as the program's
// assembly does, from the parts it needs; with LEAVE_OUT it leaves one of them out, and then it
// must not compile.
#include <memory>

#include "base/needed.hpp"
#include "dictation/dictation.hpp"
#include "shared/follow_ups.hpp"
#include "surfaces/fx.hpp"
#include "surfaces/pill.hpp"
#include "surfaces/pill_seam.hpp"
#include "surfaces/rest.hpp"
#include "surfaces/tray.hpp"
#include "surfaces/tray_commands.hpp"
#include "surfaces/tray_window.hpp"

#ifdef LEAVE_OUT
#define GIVEN(...)
#else
#define GIVEN(...) __VA_ARGS__
#endif

namespace vexo::surfaces {

void make_part(AppHandle& app, const platform::Platform& facilities, std::shared_ptr<DictationFlags> flags,
               std::shared_ptr<Pill> pill, std::shared_ptr<TrayPanel> panel, std::shared_ptr<Dictation> pipeline,
               std::shared_ptr<FollowUps> follow_ups) {
#if defined(TRAY_ICON)  // the icon without the panel whose "opened" it answers
    (void)flags, (void)facilities, (void)pipeline;
    TrayIcon icon(app, {GIVEN(.panel = panel, ).pill = pill, .follow_ups = follow_ups});
#elif defined(TRAY_COMMANDS)  // the panel's commands without the pill whose ports reach the panel
    (void)app, (void)flags, (void)facilities, (void)pipeline, (void)follow_ups, (void)pill;
    TrayTasks tasks({.panel = panel GIVEN(, .pill = pill)});
#elif defined(OVERLAY)  // the words at the caret without the pill they follow
    (void)panel, (void)pipeline, (void)follow_ups, (void)pill;
    auto overlay = Overlay::create({.app = app, GIVEN(.pill = pill, ).dictation_flags = flags, .facilities = facilities});
#elif defined(RESTING_PILL)  // the resting pill without the pill it rests in
    (void)flags, (void)facilities, (void)panel, (void)pipeline, (void)follow_ups, (void)pill;
    auto rest = RestingPill::create({.app = app GIVEN(, .pill = pill)});
#elif defined(PILL_ON_PIPELINE)  // the pill joined to no pipeline
    (void)flags, (void)facilities, (void)panel, (void)follow_ups, (void)pipeline;
    PillOnPipeline joined(app, pill GIVEN(, pipeline));
#else
#error "no case chosen"
#endif
}

}  // namespace vexo::surfaces
