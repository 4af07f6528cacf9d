/*
 * Assembles the start-up context and turns it into the window shell's configuration.
 * build_app_context combines the fixed configuration, the policy, the embedded assets, the default
 * icon and the permission list. shell_config copies out identity and plugin readings and wraps
 * assets and permissions in two callbacks that capture them by value: one serves a file with its
 * media type and, for HTML, that page's policy, and the other reports the refusal text for a page
 * call the permission list rejects. The icon path converts system icon bitmaps into RGBA.
 */
#include "context/app_context.hpp"

#include "context/csp.hpp"

namespace vexo {

// The colour bitmap must hold at least width*height*4 bytes; any extra is ignored. The first and
// third bytes of each pixel swap places, so source bytes 10,20,30,255 become 30,20,10,255.
Result<platform::RgbaImage> icon_to_rgba(const platform::IconBitmaps& icon) {
    if (!icon.color) return fail("monochrome icons are not supported (HRESULT 0x80070032)");
    const auto& color = *icon.color;
    // The width is widened before multiplying, so the product is formed in size_t.
    std::size_t pixels = std::size_t{icon.size.width} * icon.size.height;
    if (color.size() < pixels * 4) return fail("the icon's colour bitmap is short");
    platform::RgbaImage out;
    out.width = icon.size.width;
    out.height = icon.size.height;
    out.pixels.resize(pixels * 4);
    bool any_alpha = false;
    for (std::size_t i = 0; i < pixels; ++i) {
        out.pixels[i * 4 + 0] = color[i * 4 + 2];
        out.pixels[i * 4 + 1] = color[i * 4 + 1];
        out.pixels[i * 4 + 2] = color[i * 4 + 0];
        out.pixels[i * 4 + 3] = color[i * 4 + 3];
        any_alpha = any_alpha || color[i * 4 + 3] != 0;
    }
    // The mask is read only when every colour alpha byte is zero. Each pixel takes the first of
    // its four mask bytes (0 gives alpha 255, anything else 0), and pixels past a short mask keep
    // alpha 0.
    if (!any_alpha) {
        // Icons without an alpha channel keep their transparency in the mask: 0 means opaque.
        std::size_t masked = std::min(pixels, icon.mask.size() / 4);
        for (std::size_t i = 0; i < masked; ++i) out.pixels[i * 4 + 3] = icon.mask[i * 4] == 0 ? 255 : 0;
    }
    return out;
}

std::optional<platform::RgbaImage> load_default_window_icon(platform::System& system) {
    auto [w, h] = system.large_icon_metrics();
    // Each dimension the system reports as zero or negative falls back to 32, so (0, 48) gives
    // 32x48.
    platform::Size size{static_cast<std::uint32_t>(w > 0 ? w : 32), static_cast<std::uint32_t>(h > 0 ? h : 32)};
    auto bitmaps = system.load_own_icon(default_icon_resource, size);
    if (!bitmaps) return std::nullopt;
    auto image = icon_to_rgba(*bitmaps);
    if (!image) return std::nullopt;
    return std::move(*image);
}

AppContext build_app_context(platform::System& system, std::span<const PageCommand> page_commands) {
    AppContext context;
    context.config = make_app_config();
    // make_app_config leaves the policy empty, so it is filled here from the fixed policy text.
    context.config.content_security_policy = std::string(content_security_policy);
    context.assets = PageAssets();
    context.default_window_icon = load_default_window_icon(system);
    context.package_info = make_package_info();
    context.permissions = build_permission_list(page_commands);
    return context;
}

// A worked case: "app.js?v=2" is cut to "app.js" and served as text/javascript. The extension is
// whatever follows the last dot and is matched case-sensitively, so "APP.JS", "/dir.v1/file" and
// names without a dot all get application/octet-stream.
std::string asset_mime_type(std::string_view path) {
    auto cut = path.find_first_of("?#");
    path = path.substr(0, cut);
    auto dot = path.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    struct Kind {
        std::string_view ext, mime;
    };
    static constexpr Kind kinds[] = {
        {"html", "text/html"},   {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"css", "text/css"},
        {"json", "application/json"}, {"svg", "image/svg+xml"}, {"png", "image/png"},  {"ico", "image/x-icon"},
        {"woff2", "font/woff2"}, {"woff", "font/woff"},      {"ttf", "font/ttf"},       {"wav", "audio/wav"},
        {"mp3", "audio/mpeg"},   {"txt", "text/plain"},
    };
    for (const auto& k : kinds)
        if (k.ext == ext) return std::string(k.mime);
    return "application/octet-stream";
}

platform::ShellConfig shell_config(const AppContext& context) {
    platform::ShellConfig out;
    out.identifier = context.config.identifier;
    out.product_name = context.config.product_name;
    out.version = context.config.version;
    out.content_security_policy = context.config.content_security_policy;
    out.deep_link_schemes = deep_link_schemes(context.config);
    out.updater_endpoints = updater_endpoints(context.config);
    out.updater_pubkey = updater_pubkey(context.config);
    out.default_window_icon = context.default_window_icon;
    // An unknown path, or an asset that does not decode, yields nothing. Only text/html responses
    // carry a policy, and it is built from that page's inline hashes.
    out.asset = [assets = context.assets](std::string_view path) -> std::optional<platform::ServedAsset> {
        auto body = assets.get(path);
        if (!body) return std::nullopt;
        platform::ServedAsset served;
        served.mime_type = asset_mime_type(path);
        served.body = std::move(*body);
        if (served.mime_type == "text/html") served.content_security_policy = assets.policy_for(path);
        return served;
    };
    // The Shell and Router routes both let the call through; only a Refused decision returns its
    // message. call.ours is passed as the page-is-local flag.
    out.refuse_call = [permissions = context.permissions](
                          const platform::CommandCall& call) -> std::optional<std::string> {
        auto decision = decide_page_call(permissions, {call.name, call.window_label, call.ours});
        if (decision.route == CallRoute::Refused) return decision.refusal;
        return std::nullopt;
    };
    return out;
}

}  // namespace vexo
