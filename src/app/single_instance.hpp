#pragma once
// The running copy's side of the single-instance hand-over: a later start of the program gives
// its command line here, and either the deep-link facility takes a link of the program's scheme
// or Settings opens.
#include <string>
#include <string_view>
#include <vector>

#include "shared/follow_ups.hpp"

namespace vexo::platform {
class AppHandle;
}

namespace vexo {

inline constexpr std::string_view link_prefix = "vexo-dictation://";

// At least 17 bytes whose first 17 equal "vexo-dictation://", ASCII letters without regard to case.
bool is_link(std::string_view arg);

// `args` starts with the program's path; `cwd` is not used. The link goes to the deep-link
// facility and Settings opens through `follow_ups`.
void on_second_launch(const FollowUps& follow_ups, const std::vector<std::string>& args, std::string_view cwd);

}  // namespace vexo
