#pragma once
// Shortcut texts as the program writes them ("Ctrl+Shift+Space", "Alt+F5"): modifiers joined by
// "+" before one key, read into a modifier set and the key's code name. Every shell reads them alike.
#include <string_view>

#include "base/result.hpp"
#include "platform/shell.hpp"

namespace vexo::platform {

Result<Shortcut> parse_shortcut_text(std::string_view text);

}  // namespace vexo::platform
