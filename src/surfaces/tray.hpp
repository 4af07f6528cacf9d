#pragma once
// The tray icon (id "vexo-dictation"): its image for a light or dark taskbar, dimmed while
// offline; its tooltip; the native menu it carries only when the tray panel window could not be
// made; and the refresh that brings icon, menu, panel and resting pill up to date after a change
// of account, network or saved clips.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/needed.hpp"
#include "base/result.hpp"
#include "dictation/flags.hpp"
#include "platform/shell.hpp"
#include "platform/system.hpp"
#include "shared/follow_ups.hpp"

namespace vexo::surfaces {

// What the menu and the tooltip are made from, read at the moment of the build.
struct TrayFacts {
    bool signed_in = false;
    std::optional<std::string> email = std::nullopt;
    std::optional<std::string> off = std::nullopt;  // "self_off", the organisation's reason, or none
    bool recording = false;
    bool online = true;
    std::uint64_t saved = 0;
};
// `dictation`: the flags of the pipeline whose hold the menu stops.
TrayFacts current_tray_facts(const DictationFlags& dictation);

// The menu for these facts, separators included.
std::vector<platform::TrayMenuItem> tray_menu_items(const TrayFacts& facts);
std::string tray_tooltip(bool online);
// The menu for the program's state now. The native layer's own errors would surface here; the
// portable menu is a plain list and cannot fail.
Result<std::vector<platform::TrayMenuItem>> build_tray_menu(platform::AppHandle& app, const DictationFlags& dictation);

// A PNG file as RGBA; none when it cannot be decoded.
std::optional<platform::RgbaImage> decode_png(std::span<const unsigned char> png);
// A copy with every alpha at 45 % (rounded down): the offline look.
platform::RgbaImage dim_for_offline(platform::RgbaImage image);
// Whether the taskbar is light: "SystemUsesLightTheme" reads as the DWORD 1 in `system`'s registry.
bool light_taskbar(platform::System* system);
// The black glyph on a light taskbar, else the white one, dimmed while offline.
std::optional<platform::RgbaImage> tray_icon_for_theme(platform::System* system);

class Pill;
class TrayPanel;
// What the icon's refresh brings up to date besides the icon.
struct TrayIconPorts {
    // The panel: the icon answers the panel's "opened" and "closed" as it is made.
    Needed<TrayPanel> panel;
    Needed<Pill> pill;
    // Where it answers "refresh the tray and the pill", as it is made.
    Needed<FollowUps> follow_ups;
};

// The tray icon of one application, once set-up has made it, and its rebuilds.
class TrayIcon {
public:
    // `app` must outlive the icon; the refresh posts work that reaches this object to its main
    // thread, so the object must outlive the application's main loop too. The panel's port and the
    // follow-up it answers reach this object as well.
    TrayIcon(platform::AppHandle& app, TrayIconPorts ports);
    // Takes its answers back from the panel and the follow-ups (a panel has one icon at a time).
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // The icon set-up made, kept for the rebuilds; null before.
    void keep_tray_icon(std::shared_ptr<platform::Tray> icon);
    std::shared_ptr<platform::Tray> tray_icon();

    // Main thread: new menu (without a panel), image and tooltip on the icon; nothing when there
    // is no icon.
    void rebuild_tray();
    // Any thread: the tray panel opened (the icon's tooltip goes) or closed (it comes back).
    void panel_open_changed(bool open);
    // Any thread: the open panel redraws, the resting pill follows, the icon is rebuilt on the
    // main thread.
    void refresh_tray_and_pill();

private:
    // The icon's tooltip now: none while the panel is open.
    std::string tooltip_now() const;

    platform::AppHandle& app_;
    const TrayIconPorts ports_;
    std::mutex lock_;
    std::shared_ptr<platform::Tray> icon_;
};

}  // namespace vexo::surfaces
