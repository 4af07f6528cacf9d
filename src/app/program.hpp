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
struct Program;

// The program's objects as `assemble_program` made them, owned here. `end` ends them once the
// shell's loop has returned, while the application they were made for still exists: first what
// could still reach them (the page commands, the runtime's tasks, the ports and follow-ups the
// parts answer on the pill and each other), then the objects in the reverse order they were made.
class ProgramObjects {
public:
    ProgramObjects();
    ~ProgramObjects();
    ProgramObjects(const ProgramObjects&) = delete;
    ProgramObjects& operator=(const ProgramObjects&) = delete;

    // Ends the objects and lets go of their record: freed once they all ended, else kept to the
    // process's end. Main thread; a second call, or a call before the assembly, does nothing.
    void end();

private:
    friend SetupPorts assemble_program(platform::AppHandle&, const platform::Platform&, ProgramRouter&,
                                       std::shared_ptr<FollowUps>, ProgramObjects&);
    std::shared_ptr<Program> program_;
};

// Makes the program's objects over the installed `facilities`, in steps: the surfaces a hold
// finishes on, the pipeline and the pill joined to it, the account, the tray panel, its commands
// and icon and the settings window. Each part is made from the parts it needs and fills the ports
// they own onto itself as it is made (the follow-ups on `follow_ups`, the pill's, the panel's);
// then the page commands' `router`, made before the application, is joined to them, and the
// set-up parts bound to them are answered. `objects` owns them from then on (it ends any it owned
// before). Call on the main thread, before `setup_app`.
SetupPorts assemble_program(platform::AppHandle& app, const platform::Platform& facilities, ProgramRouter& router,
                            std::shared_ptr<FollowUps> follow_ups, ProgramObjects& objects);

// The account side's ports onto the dictation pipeline: the pill's note, the parked live
// session and the pipeline's hotkey engine. `assemble_program` hands them to the account object; tests that drive sign-in,
// sign-out or the organisation's configuration against the real pipeline hand in the same.
AccountPorts account_ports_to_dictation(std::shared_ptr<Dictation> pipeline);

// What is still unanswered in this process (names): no parts joined to the `router`
// `assemble_program` was given, and the ports of the parts that others fill as they are made
// (`follow_ups`, the pill's, the tray panel's): a part cannot be made without the parts it needs,
// nor set-up without its calls, but a port a part owns is answered only if the program makes the
// part that answers it. Empty once the program is whole.
std::vector<std::string> unjoined_seams(const ProgramRouter& router, const FollowUps& follow_ups);

}  // namespace vexo
