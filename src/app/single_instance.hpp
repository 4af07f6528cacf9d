#pragma once
// The running copy's side of the single-instance hand-over: a later start of the program gives
// its command line here, and either the deep-link facility takes a link of the program's scheme
// or Settings opens.
#include <string>
#include <string_view>
#include <vector>

namespace vexo::platform {
class AppHandle;
}

namespace vexo {

inline constexpr std::string_view link_prefix = "vexo-dictation://";

// At least 17 bytes whose first 17 equal "vexo-dictation://", ASCII letters without regard to case.
bool is_link(std::string_view arg);

// `args` starts with the program's path; `cwd` is not used.
void on_second_launch(const std::vector<std::string>& args, std::string_view cwd);
// The form the window shell's single-instance facility calls.
void on_second_launch(platform::AppHandle& app, std::vector<std::string> args, std::string cwd);

}  // namespace vexo
