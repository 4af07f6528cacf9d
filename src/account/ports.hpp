#pragma once
// What the account side is given of the dictation pipeline above it: the pill's free-text note,
// the warm live session and the dictation keys. The program's assembly hands them to the account object
// (src/account/account.hpp), which refuses any left empty.
#include <functional>
#include <string>
#include <vector>

namespace vexo {

struct AccountPorts {
    // A free-text note on the pill (`ok`: shown as a success).
    std::function<void(const std::string& text, bool ok)> show_note;
    // The dictation language changed: the parked live session (when one is parked) is replaced by
    // one opened with the language in force now.
    std::function<void(std::string api_origin)> replace_parked_session;
    // Sign-out: the parked live session goes and nothing warms another for the person who left.
    std::function<void()> forget_parked_session;
    // The organisation's configuration changed: the hotkeys are chosen and registered again
    // (notices allowed); nothing while the hotkey engine is not running.
    std::function<void()> apply_hotkeys;
    // Signed in: a live session is warmed at `api_origin` for the person's first hold (when
    // dictation is on and the live words are wanted).
    std::function<void(const std::string& api_origin)> warm_live_session;

    // The members still empty (their names).
    std::vector<std::string> missing() const;
};

}  // namespace vexo
