/*
 * Reports by member name which of the five account callbacks are still empty, collected through
 * UnjoinedNames.
 */
#include "account/ports.hpp"

#include "base/seams.hpp"

namespace vexo {

std::vector<std::string> AccountPorts::missing() const {
    UnjoinedNames unjoined;
    unjoined.check(show_note, "show_note");
    unjoined.check(replace_parked_session, "replace_parked_session");
    unjoined.check(forget_parked_session, "forget_parked_session");
    unjoined.check(apply_hotkeys, "apply_hotkeys");
    unjoined.check(warm_live_session, "warm_live_session");
    return unjoined.take();
}

}  // namespace vexo
