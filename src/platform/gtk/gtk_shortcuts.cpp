// Global shortcuts on an X11 desktop: a passive key grab on the root window per shortcut, with
// the lock modifiers (Caps Lock, Num Lock) in every combination so they do not hide the key.
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "platform/gtk/gtk_internal.hpp"

namespace vexo::platform::gtk {
namespace {

constexpr unsigned kModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
// Caps Lock and Num Lock (Mod2 on the usual layouts) change nothing about a shortcut.
constexpr std::array<unsigned, 4> kLockVariants{0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// The keysym of a key code name ("KeyV", "Digit7", "F5", "Space"); 0 when it has none.
KeySym key_symbol(std::string_view code) {
    // Letters map to the lowercase keysyms, so "KeyV" gives XK_a + ('V' - 'A') = XK_a + 21, which
    // is XK_v.
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') return XK_a + (code[3] - 'A');
    if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9')
        return XK_0 + (code[5] - '0');
    // Function keys "F1" to "F24": "F5" parses to 5 and gives XK_F1 + 4. A bare "F", "F0", "F25"
    // or "F5x" fails here and falls through to the named table, which has no F entries, so it ends
    // as 0.
    if (code.size() >= 2 && code[0] == 'F') {
        int n = 0;
        auto [end, ec] = std::from_chars(code.data() + 1, code.data() + code.size(), n);
        if (ec == std::errc() && end == code.data() + code.size() && n >= 1 && n <= 24) return XK_F1 + (n - 1);
    }
    static constexpr std::pair<std::string_view, KeySym> named[] = {
        {"Space", XK_space},           {"Enter", XK_Return},         {"Tab", XK_Tab},
        {"Backspace", XK_BackSpace},   {"Escape", XK_Escape},        {"Delete", XK_Delete},
        {"Insert", XK_Insert},         {"Home", XK_Home},            {"End", XK_End},
        {"PageUp", XK_Prior},          {"PageDown", XK_Next},        {"ArrowUp", XK_Up},
        {"ArrowDown", XK_Down},        {"ArrowLeft", XK_Left},       {"ArrowRight", XK_Right},
        {"Minus", XK_minus},           {"Equal", XK_equal},          {"BracketLeft", XK_bracketleft},
        {"BracketRight", XK_bracketright}, {"Backslash", XK_backslash}, {"Semicolon", XK_semicolon},
        {"Quote", XK_apostrophe},      {"Backquote", XK_grave},      {"Comma", XK_comma},
        {"Period", XK_period},         {"Slash", XK_slash},          {"CapsLock", XK_Caps_Lock},
        {"PrintScreen", XK_Print},     {"ScrollLock", XK_Scroll_Lock}, {"Pause", XK_Pause},
        {"NumLock", XK_Num_Lock},      {"ContextMenu", XK_Menu},
    };
    // A linear search over the table. A name found nowhere gives 0, which register_shortcut
    // reports as a key not on this keyboard.
    for (const auto& [name, symbol] : named)
        if (name == code) return symbol;
    return 0;
}

// Maps the shortcut's modifier flags to X masks, with Alt as Mod1 and Super as Mod4. The result is
// stored as KeyGrab::mask and compared with the key event's state in on_root_event.
unsigned modifier_mask(std::uint32_t modifiers) {
    unsigned mask = 0;
    if (modifiers & ShortcutCtrl) mask |= ControlMask;
    if (modifiers & ShortcutAlt) mask |= Mod1Mask;
    if (modifiers & ShortcutShift) mask |= ShiftMask;
    if (modifiers & ShortcutSuper) mask |= Mod4Mask;
    return mask;
}

Display* x_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// Ungrabs all four lock combinations, mirroring the four grabs made by register_shortcut.
void ungrab(const KeyGrab& grab) {
    Display* display = x_display();
    for (unsigned lock : kLockVariants) XUngrabKey(display, grab.keycode, grab.mask | lock, DefaultRootWindow(display));
}

}  // namespace

// A GDK filter on the root window that sees the raw X events. A key event matching a registered
// grab is consumed with GDK_FILTER_REMOVE. Every other event continues through GDK untouched.
GdkFilterReturn GtkShellApp::on_root_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShellApp*>(data);
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const bool press = event->type == KeyPress;
    for (std::size_t i = 0; i < self->shortcuts_.size(); ++i) {
        KeyGrab& grab = self->shortcuts_[i];
        if (grab.keycode != event->xkey.keycode) continue;
        // The release counts whatever modifiers were let go of first.
        if (press && (event->xkey.state & kModifierMask) != grab.mask) continue;
        if (press == grab.down) return GDK_FILTER_REMOVE;  // a held key's repeats, or a stray release
        grab.down = press;
        // The handler may unregister shortcuts: it gets copies.
        const Shortcut shortcut = grab.shortcut;
        const ShortcutHandler handler = grab.handler;
        // The loop returns right after the call, so a handler that erases entries of shortcuts_
        // never leaves the loop on a stale element.
        if (handler) handler(*self, shortcut, press ? ShortcutState::Pressed : ShortcutState::Released);
        return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
}

Result<void> GtkShellApp::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
    // Runs on the main thread, where shortcuts_ and the root filter are kept. The same shortcut
    // registered twice is refused before any grab is made.
    return run_on_main([&]() -> Result<void> {
        for (const auto& grab : shortcuts_)
            if (grab.shortcut == shortcut) return fail("the shortcut is registered already");
        const KeySym symbol = key_symbol(shortcut.key);
        Display* display = x_display();
        const KeyCode keycode = symbol ? XKeysymToKeycode(display, symbol) : 0;
        if (!keycode) return fail("the key " + shortcut.key + " is not on this keyboard");
        KeyGrab grab{shortcut, keycode, modifier_mask(shortcut.modifiers), std::move(handler)};
        GdkDisplay* gdk = gdk_display_get_default();
        // X reports grab errors asynchronously. The trap collects them, and its pop waits for the
        // server's answer to the grabs above.
        gdk_x11_display_error_trap_push(gdk);
        for (unsigned lock : kLockVariants)
            XGrabKey(display, keycode, grab.mask | lock, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
        // One failed combination, such as one already grabbed by another client, undoes all four
        // grabs. The errors from ungrabbing combinations never granted are discarded.
        if (gdk_x11_display_error_trap_pop(gdk) != 0) {
            gdk_x11_display_error_trap_push(gdk);
            ungrab(grab);
            gdk_x11_display_error_trap_pop_ignored(gdk);
            return fail("the shortcut is taken by another program");
        }
        // The filter and the auto-repeat setting are installed with the first shortcut only.
        // root_filter_ keeps them from being added twice until release_shortcuts removes the
        // filter.
        if (!root_filter_) {
            // Held keys then repeat as presses alone, which the filter passes over.
            XkbSetDetectableAutoRepeat(display, True, nullptr);
            gdk_window_add_filter(gdk_get_default_root_window(), &GtkShellApp::on_root_event, this);
            root_filter_ = true;
        }
        shortcuts_.push_back(std::move(grab));
        return {};
    });
}

Result<void> GtkShellApp::unregister_shortcut(const Shortcut& shortcut) {
    return run_on_main([&]() -> Result<void> {
        auto it = std::find_if(shortcuts_.begin(), shortcuts_.end(), [&](const KeyGrab& g) { return g.shortcut == shortcut; });
        // Shortcuts are found by equality with the registered Shortcut, so one never registered,
        // or already removed, is reported as an error.
        if (it == shortcuts_.end()) return fail("the shortcut is not registered");
        ungrab(*it);
        shortcuts_.erase(it);
        return {};
    });
}

Result<void> GtkShellApp::unregister_all_shortcuts() {
    return run_on_main([&]() -> Result<void> {
        release_shortcuts();
        return {};
    });
}

// Drops every grab and the root filter. XFlush sends the ungrab requests at once, since no later
// call here waits on the server.
void GtkShellApp::release_shortcuts() {
    for (const auto& grab : shortcuts_) ungrab(grab);
    shortcuts_.clear();
    if (root_filter_) gdk_window_remove_filter(gdk_get_default_root_window(), &GtkShellApp::on_root_event, this);
    root_filter_ = false;
    XFlush(x_display());
}

}  // namespace vexo::platform::gtk
