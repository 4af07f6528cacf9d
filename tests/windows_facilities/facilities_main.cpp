// The facilities' tests, and the small child programs some of them start: the same executable run
// with a mode as its first argument.
//   --print-args ARGS...          writes each argument in brackets to standard output
//   --record-link FILE LINK       writes LINK to FILE (the handler of the tests' URL scheme)
//   --redirect FILE truncate|append TEXT   points the standard streams at FILE and writes TEXT to both
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/windows/system.hpp"
#include "platform/windows/system_win32.hpp"

namespace {

using vexo::platform::windows_desktop::WindowsSystem;

int child_main(const std::vector<std::string>& args) {
    const std::string& mode = args[1];
    if (mode == "--print-args") {
        for (std::size_t i = 2; i < args.size(); ++i) std::printf("[%s]", args[i].c_str());
        return 0;
    }
    if (mode == "--record-link" && args.size() == 4) {
        // Written beside the file, then moved over it: the test never reads half a link.
        const std::string partial = args[2] + ".partial";
        std::ofstream(partial, std::ios::binary) << args[3];
        return MoveFileExW(vexo::platform::windows_desktop::wide(partial).c_str(),
                           vexo::platform::windows_desktop::wide(args[2]).c_str(), MOVEFILE_REPLACE_EXISTING)
                   ? 0
                   : 1;
    }
    if (mode == "--redirect" && args.size() == 5) {
        WindowsSystem system;
        if (!system.redirect_std_streams(args[2], args[3] == "truncate")) return 2;
        std::fputs(("out:" + args[4] + "\n").c_str(), stdout);
        std::fflush(stdout);
        std::fputs(("err:" + args[4] + "\n").c_str(), stderr);
        std::fflush(stderr);
        return 0;
    }
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    // The arguments in UTF-8, whatever the code page.
    const auto args = WindowsSystem().args();
    if (args.size() >= 2 && args[1].starts_with("--") && !args[1].starts_with("--gtest")) return child_main(args);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
