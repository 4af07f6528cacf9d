#pragma once
// The embedded application context: everything the window shell needs before its event loop
// starts, made once at start-up on a thread of its own and then handed to the shell whole.
#include <optional>

#include "context/app_config.hpp"
#include "context/page_assets.hpp"
#include "context/permissions.hpp"
#include "platform/shell.hpp"
#include "platform/system.hpp"

namespace vexo {

struct AppContext {
    AppConfig config;
    PageAssets assets;  // compressed until a page asks for a file
    std::optional<platform::RgbaImage> default_window_icon;
    PackageInfo package_info;
    PermissionList permissions;
};

// The resource number the default window icon is loaded by.
inline constexpr int default_icon_resource = 32512;
// The context thread's stack.
inline constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// Builds the context; its permission list lets the given page commands through. It has no error
// result: a fault inside it ends the calling thread abnormally (an exception), which start-up
// reports.
AppContext build_app_context(platform::System& system, std::span<const PageCommand> page_commands);

// The default window icon at the system's large-icon size; none when it cannot be loaded or
// converted.
std::optional<platform::RgbaImage> load_default_window_icon(platform::System& system);

// An icon's bitmaps as an RGBA image. An icon whose colour pixels all have a zero alpha byte
// takes its transparency from the mask.
Result<platform::RgbaImage> icon_to_rgba(const platform::IconBitmaps& icon);

// The media type an asset is served with, from its file extension.
std::string asset_mime_type(std::string_view path);

// What the window shell is built from: it serves the assets with their policy and checks every
// page call against the permission list.
platform::ShellConfig shell_config(const AppContext& context);

}  // namespace vexo
