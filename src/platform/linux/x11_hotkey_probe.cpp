#include "platform/linux/x11_hotkey_probe.hpp"

#include <cstdlib>

#include "platform/input.hpp"

namespace vexo::platform::linux_desktop {

HotKeyProbe::~HotKeyProbe() {
    if (connection_) xcb_disconnect(connection_);
}

bool HotKeyProbe::grab(int id, std::uint32_t modifiers, xcb_keycode_t code, unsigned num_lock) {
    if (!code) return false;
    std::uint16_t mask = 0;
    if (modifiers & kModControl) mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & kModAlt) mask |= XCB_MOD_MASK_1;
    if (modifiers & kModShift) mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & kModWin) mask |= XCB_MOD_MASK_4;
    Grab grab{code, mask, {0, XCB_MOD_MASK_LOCK}};
    if (num_lock && !(num_lock & mask)) {
        grab.locks.push_back(static_cast<std::uint16_t>(num_lock));
        grab.locks.push_back(static_cast<std::uint16_t>(num_lock | XCB_MOD_MASK_LOCK));
    }

    std::lock_guard lock(mutex_);
    const auto key = std::make_pair(std::this_thread::get_id(), id);
    if (grabs_.contains(key)) return false;
    // A chord this facility holds already is taken (a client may grab its own grab again).
    for (const auto& [other, held] : grabs_)
        if (held.code == grab.code && held.mask == grab.mask) return false;
    if (!connection_) {
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_)) {
            xcb_disconnect(connection_);
            connection_ = nullptr;
            return false;
        }
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    std::vector<xcb_void_cookie_t> cookies;
    for (std::uint16_t lock_bits : grab.locks)
        cookies.push_back(xcb_grab_key_checked(connection_, 0, root_, static_cast<std::uint16_t>(mask | lock_bits), code,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    bool taken = false;
    for (auto cookie : cookies)
        if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
            taken = true;  // BadAccess: another client grabbed it
            std::free(error);
        }
    if (taken) {
        // Only this connection's own grabs are let go; the other client's stay.
        for (std::uint16_t lock_bits : grab.locks)
            xcb_ungrab_key(connection_, code, root_, static_cast<std::uint16_t>(mask | lock_bits));
        // Answered before the probe answers: the other variants it got must not stay taken.
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        return false;
    }
    grabs_[key] = std::move(grab);
    return true;
}

bool HotKeyProbe::release(int id) {
    std::lock_guard lock(mutex_);
    auto it = grabs_.find(std::make_pair(std::this_thread::get_id(), id));
    if (it == grabs_.end() || !connection_) return false;
    for (std::uint16_t lock_bits : it->second.locks)
        xcb_ungrab_key(connection_, it->second.code, root_, static_cast<std::uint16_t>(it->second.mask | lock_bits));
    // Answered, so the chord is free for the next one who asks.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    grabs_.erase(it);
    return true;
}

}  // namespace vexo::platform::linux_desktop
