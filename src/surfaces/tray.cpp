/*
 * Builds the tray's menu, tooltip and image from a snapshot of account, dictation, network and
 * saved-clip state, and keeps one icon up to date. `current_tray_facts` reads that state once,
 * `tray_menu_items` turns it into items, and `tray_icon_for_theme` picks the glyph by the
 * registry's taskbar theme and dims it while offline. `TrayIcon` keeps the icon under a mutex so
 * any thread can fetch it. It hooks into the panel and the follow-ups as it is made and unhooks in
 * its destructor. `refresh_tray_and_pill` redraws panel and pill and then posts `rebuild_tray` to
 * the main thread.
 */
#include "surfaces/tray.hpp"

#include <png.h>

#include <mutex>

#include "account/session_tokens.hpp"
#include "context/tray_icons.hpp"
#include "dictation/flags.hpp"
#include "dictation/offline.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "shared/follow_ups.hpp"
#include "surfaces/pill_ports.hpp"
#include "surfaces/tray_window.hpp"

namespace vexo::surfaces {
namespace {

using platform::TrayMenuItem;

TrayMenuItem item(std::string id, std::string label, bool enabled) { return {std::move(id), std::move(label), enabled}; }
TrayMenuItem separator() { return {{}, {}, true, true}; }

// Order decides precedence: signed out wins over any off reason, and an off reason wins over the
// email. Any reason other than "self_off" reads as the organisation's.
std::string status_label(const TrayFacts& facts) {
    if (!facts.signed_in) return "Not signed in";
    if (facts.off) return *facts.off == "self_off" ? "Dictation is off" : "Your organization turned dictation off";
    return facts.email ? "Signed in as " + *facts.email : "Signed in";
}

}  // namespace

TrayFacts current_tray_facts(const DictationFlags& dictation) {
    TrayFacts facts;
    facts.signed_in = is_signed_in();
    facts.off = dictation_off_reason();
    facts.email = email_from_access_token();
    facts.recording = dictation.recording.load();
    facts.online = online.load();
    facts.saved = count_saved_clips();
    return facts;
}

// Signed out, this gives five items: status, "Sign in", separator, "Settings", "Quit Vorlo".
// Signed in and online with no saved clips, it gives seven items, with "Dictate" between two
// separators.
std::vector<TrayMenuItem> tray_menu_items(const TrayFacts& facts) {
    std::vector<TrayMenuItem> menu;
    menu.push_back(item("dictation.status", status_label(facts), false));
    if (!facts.signed_in) {
        menu.push_back(item("dictation.signin", "Sign in", true));
    } else {
        if (!facts.online) menu.push_back(item("dictation.net", "Offline · will retry", false));
        menu.push_back(separator());
        // Disabled whenever an off reason is present, whatever that reason is.
        menu.push_back(item("dictation.dictate", facts.recording ? "Stop dictating" : "Dictate", !facts.off));
        menu.push_back(item("dictation.paste-last", "Paste last dictation", true));
        // Only listed when clips are kept, and usable only while online; with 3 kept clips the
        // label reads "Send saved dictations (3)".
        if (facts.saved > 0)
            menu.push_back(item("dictation.send-saved", "Send saved dictations (" + std::to_string(facts.saved) + ")",
                                facts.online));
    }
    menu.push_back(separator());
    menu.push_back(item("dictation.settings", "Settings", true));
    menu.push_back(item("dictation.quit", "Quit Vorlo", true));
    return menu;
}

std::string tray_tooltip(bool is_online) { return is_online ? "Vorlo" : "Vorlo · offline"; }

Result<std::vector<TrayMenuItem>> build_tray_menu(platform::AppHandle&, const DictationFlags& dictation) {
    return tray_menu_items(current_tray_facts(dictation));
}

std::optional<platform::RgbaImage> decode_png(std::span<const unsigned char> png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // Header errors end here with none, before any buffer is allocated.
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
    // Set after the header is read so that `PNG_IMAGE_SIZE` counts four bytes a pixel, width times
    // height times 4.
    image.format = PNG_FORMAT_RGBA;
    platform::RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 has libpng derive the stride from the width and the RGBA format.
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

platform::RgbaImage dim_for_offline(platform::RgbaImage image) {
    // Starting at index 3 and stepping by 4 touches only the alpha byte of each pixel. The product
    // is done in int, so 255 gives 11475 / 100 = 114 with no overflow.
    for (std::size_t i = 3; i < image.pixels.size(); i += 4)
        image.pixels[i] = static_cast<std::uint8_t>(image.pixels[i] * 45 / 100);
    return image;
}

// A null `system`, a missing value or a value that is not a DWORD all count as a dark taskbar,
// which selects the white glyph.
bool light_taskbar(platform::System* system) {
    if (!system) return false;
    auto value = system->read_registry(platform::RegistryHive::CurrentUser,
                                       "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                       "SystemUsesLightTheme");
    if (!value) return false;
    const auto* dword = std::get_if<std::uint32_t>(&*value);
    return dword && *dword == 1;
}

std::optional<platform::RgbaImage> tray_icon_for_theme(platform::System* system) {
    auto image = light_taskbar(system) ? decode_png(context::tray_light_png) : decode_png(context::tray_dark_png);
    if (!image) return std::nullopt;
    // The offline dimming is decided from the global `online` flag at the time of the call, not
    // from the facts the menu was built from.
    if (!online.load()) return dim_for_offline(std::move(*image));
    return image;
}

// Hooks up the panel's open and close reports and the shared refresh, both capturing `this`; the
// destructor clears both hooks so neither reaches a destroyed icon.
TrayIcon::TrayIcon(platform::AppHandle& app, TrayIconPorts ports) : app_(app), ports_(std::move(ports)) {
    ports_.panel->install_ports([this](TrayPanelPorts& panel) {
        panel.open_changed = [this](bool open) { panel_open_changed(open); };
    });
    // The shared refresh the rest of the program calls after a change of account, network or
    // saved clips.
    ports_.follow_ups->install([this](FollowUpPorts& h) { h.refresh_tray_and_pill = [this] { refresh_tray_and_pill(); }; });
}

TrayIcon::~TrayIcon() {
    ports_.panel->install_ports([](TrayPanelPorts& panel) { panel.open_changed = {}; });
    ports_.follow_ups->install([](FollowUpPorts& h) { h.refresh_tray_and_pill = {}; });
}

void TrayIcon::keep_tray_icon(std::shared_ptr<platform::Tray> icon) {
    std::lock_guard guard(lock_);
    icon_ = std::move(icon);
}

std::shared_ptr<platform::Tray> TrayIcon::tray_icon() {
    std::lock_guard guard(lock_);
    return icon_;
}

// Each step is independent: a menu that fails leaves everything unchanged, an image that cannot be
// decoded keeps the old image, and the setters' errors are dropped.
void TrayIcon::rebuild_tray() {
    auto icon = tray_icon();
    if (!icon) return;
    auto menu = build_tray_menu(app_, ports_.pill->dictation_flags());
    if (!menu) return;
    // Without a panel the menu is the only way in; with one, the panel takes its place.
    if (!ports_.panel->made.load()) (void)icon->set_menu(std::move(*menu));
    if (auto image = tray_icon_for_theme(ports_.pill->facilities().system)) (void)icon->set_icon(std::move(*image));
    (void)icon->set_tooltip(tooltip_now());
}

// No tooltip while the panel is open: it would be drawn over the panel's corner.
std::string TrayIcon::tooltip_now() const {
    return ports_.panel->shown.load() ? std::string() : tray_tooltip(online.load());
}

void TrayIcon::panel_open_changed(bool open) {
    // Uses the `open` argument rather than the panel's `shown` flag, so the tooltip follows the
    // report even before that flag changes.
    if (auto icon = tray_icon()) (void)icon->set_tooltip(open ? std::string() : tray_tooltip(online.load()));
}

void TrayIcon::refresh_tray_and_pill() {
    // The panel and the pill are updated on the calling thread; only the icon's rebuild waits for
    // the main thread, where `rebuild_tray` must run.
    ports_.panel->emit_state(app_);
    if (auto refresh = ports_.pill->ports().refresh_resting_pill) {
        refresh(app_);
    } else {
        ports_.pill->note_missing_port("refresh_resting_pill");
    }
    app_.post([this] { rebuild_tray(); });
}

}  // namespace vexo::surfaces
