#pragma once
// Runs a built executable of the program as a person would, with only the environment given.
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "base/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace vexo {

struct Run {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Its output is collected in files in `dir`; `program` names an executable of the build folder.
inline Run run_program(const testsupport::TempDir& dir, const std::string& env, const std::string& args,
                       const std::string& program = "vexo-dictation") {
    auto out = dir.path() / "stdout", err = dir.path() / "stderr";
    std::string command = "env -i " + env + " '" + (testsupport::build_dir() / program).string() + "' " + args + " >'" + out.string() +
                          "' 2>'" + err.string() + "'";
    int status = std::system(command.c_str());
    Run run;
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    run.out = read_whole(out).value_or("");
    run.err = read_whole(err).value_or("");
    return run;
}

}  // namespace vexo
