#pragma once
// What the account side is given of the dictation pipeline above it: the pill's free-text note
// and the warm live session. The program's assembly joins them (`join_account_to_dictation` in
// src/app/program.cpp); until then a call logs once that it reached nothing, and the running
// program's check of its joins names every port left empty.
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
};

// Changes the installed ports (set only the members you join).
void install_account_ports(const std::function<void(AccountPorts&)>& edit);
// The names of the ports nothing has joined yet.
std::vector<std::string> missing_account_ports();

// --- the account side's calls (any thread)
void show_note_on_pill(const std::string& text, bool ok);
void replace_parked_session_if_parked(std::string api_origin);
void forget_parked_session();

}  // namespace vexo
