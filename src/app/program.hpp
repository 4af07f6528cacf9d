#pragma once
// The running program's assembly: the runtime its tasks run on, the joins between subsystems that
// only meet in the running program (follow-up hooks, the pill seam, the hotkey engine's ports) and
// the set-up parts bound to the real subsystems.
#include <memory>
#include <string>
#include <vector>

#include "account/ports.hpp"
#include "app/setup.hpp"
#include "platform/platform.hpp"
#include "platform/shell.hpp"
#include "platform/system.hpp"
#include "shared/follow_ups.hpp"

namespace vexo {

class Dictation;
class ProgramRouter;

// Makes the program's objects over the installed `facilities`, in steps: the surfaces a hold
// finishes on, the pipeline, the account, the tray panel and settings window; then joins them (the
// follow-ups each object answers on `follow_ups`, seams, the page commands' `router`) and answers
// the set-up parts bound to them. The objects and their runtime live until the process ends. Call
// once, on the main thread, before `setup_app`.
SetupPorts assemble_program(platform::AppHandle& app, const platform::Platform& facilities, ProgramRouter& router,
                            std::shared_ptr<FollowUps> follow_ups);

// The account side's ports onto the dictation pipeline: the pill's note, the parked live
// session and the pipeline's hotkey engine. `assemble_program` hands them to the account object; tests that drive sign-in,
// sign-out or the organisation's configuration against the real pipeline hand in the same.
AccountPorts account_ports_to_dictation(std::shared_ptr<Dictation> pipeline);

// The joins still missing in this process (names): set-up parts left empty in what
// `assemble_program` answered, `follow_ups` nobody answers, the pill seam and the pill's ports
// not installed, no pipeline joined to the `router` it was given. Empty once the program is whole.
std::vector<std::string> unjoined_seams(const SetupPorts& assembled, const ProgramRouter& router,
                                        const FollowUps& follow_ups);

}  // namespace vexo
