#pragma once
// The raw keyboard of an X11 desktop: XInput2 raw key and button events of the master devices on
// the root window, read on the calling thread on a connection of its own, each with the device it
// came from (the XTEST devices' events are the injected ones); and the key state followed from that
// stream while it runs (the server's keymap misses keys whose client went away).
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/input.hpp"
#include "platform/linux/x11_keymap.hpp"

namespace vexo::platform::linux_desktop {

// What typing tells the raw keyboard of the keys it sends: the mask key's keycode, and the scratch
// keycodes it typed characters with (their raw events are characters, not keys).
class InjectedKeys {
public:
    void set_mask_code(int code) { mask_code_.store(code); }
    int mask_code() const { return mask_code_.load(); }
    void mark_scratch(KeyCode code) {
        std::lock_guard lock(lock_);
        scratch_.set(code);
    }
    bool scratch(std::size_t code) const {
        std::lock_guard lock(lock_);
        return scratch_.test(code);
    }

private:
    std::atomic<int> mask_code_{0};
    mutable std::mutex lock_;
    std::bitset<256> scratch_;
};

class RawKeyboard {
public:
    explicit RawKeyboard(const InjectedKeys& injected) : injected_(injected) {}

    // Runs until stop(); `registered` says first whether the events could be asked for.
    void run(const RawKeyHandler& on_record, const std::function<void(bool)>& registered);
    void stop();
    // Whether `vk` (a key or a mouse button) is down as the stream tells; none while it does not run.
    std::optional<bool> key_down(std::uint16_t vk);

private:
    void refresh_xtest_devices(Display* display);
    void on_raw_event(const XIRawEvent& raw, bool key, bool down, const RawKeyHandler& on_record);

    const InjectedKeys& injected_;
    std::mutex state_mutex_;
    bool running_ = false;
    bool stop_requested_ = false;
    int stop_fd_ = -1;
    KeyTable table_{};
    std::map<int, std::bitset<256>> keys_down_;   // by source device
    std::map<int, std::bitset<8>> buttons_down_;  // by source device
    std::set<int> xtest_devices_;
};

}  // namespace vexo::platform::linux_desktop
