/*
 * Builds a map from process id to parent id and name by reading each numeric entry under /proc and
 * parsing its stat file; an unreadable /proc gives an empty map.
 */
#include "support/process_table.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "base/files.hpp"

namespace vexo::testsupport {

std::map<pid_t, ProcessEntry> process_table() {
    std::map<pid_t, ProcessEntry> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string id = entry.path().filename();
        if (id.empty() || !std::all_of(id.begin(), id.end(), ::isdigit)) continue;
        // "pid (name) state parent ...": the name may hold spaces and brackets itself.
        const std::string stat = read_whole(entry.path() / "stat").value_or("");
        // rfind takes the last ')', so a name holding ')' stays whole; a process gone before its
        // stat was read yields an empty text with no '(' and is skipped.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open || close + 4 >= stat.size())
            continue;
        // The parent starts four characters past ')', after the one-letter state: in "123 (a b) S
        // 1 ..." ')' is at index 8 and index 12 holds "1".
        out[std::stoi(id)] = {static_cast<pid_t>(std::atol(stat.c_str() + close + 4)),
                              stat.substr(open + 1, close - open - 1)};
    }
    return out;
}

}  // namespace vexo::testsupport
