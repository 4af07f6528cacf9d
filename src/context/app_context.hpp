#pragma once
// The embedded application context: everything the window shell needs before its event loop
// starts, made once at start-up on a thread of its own and then handed to the shell whole.
#include <optional>

#include "context/app_config.hpp"
#include "platform/shell.hpp"
#include "platform/system.hpp"

namespace vexo {

struct AppContext {
    AppConfig config;
    // The page assets (with their script hashes) and the pages' permission list join here with
    // the embedded-assets module; until then the shell serves no page and allows every call.
    std::optional<platform::RgbaImage> default_window_icon;
    PackageInfo package_info;
};

// The resource number the default window icon is loaded by.
inline constexpr int default_icon_resource = 32512;
// The context thread's stack.
inline constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// Builds the context. It has no error result: a fault inside it ends the calling thread
// abnormally (an exception), which start-up reports.
AppContext build_app_context(platform::System& system);

// The default window icon at the system's large-icon size; none when it cannot be loaded or
// converted.
std::optional<platform::RgbaImage> load_default_window_icon(platform::System& system);

// An icon's bitmaps as an RGBA image. An icon whose colour pixels all have a zero alpha byte
// takes its transparency from the mask.
Result<platform::RgbaImage> icon_to_rgba(const platform::IconBitmaps& icon);

// What the window shell is built from.
platform::ShellConfig shell_config(const AppContext& context);

}  // namespace vexo
