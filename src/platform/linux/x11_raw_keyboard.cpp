#include "platform/linux/x11_raw_keyboard.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace vexo::platform::linux_desktop {

void RawKeyboard::refresh_xtest_devices(Display* display) {
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    std::set<int> xtest;
    for (int i = 0; i < count; ++i) {
        // The server names each master's synthesis devices "<master> XTEST keyboard/pointer".
        const std::string_view name = devices[i].name ? devices[i].name : "";
        if ((devices[i].use == XISlaveKeyboard || devices[i].use == XISlavePointer) && name.find(" XTEST ") != std::string_view::npos)
            xtest.insert(devices[i].deviceid);
    }
    if (devices) XIFreeDeviceInfo(devices);
    std::lock_guard lock(state_mutex_);
    xtest_devices_ = std::move(xtest);
}

void RawKeyboard::on_raw_event(const XIRawEvent& raw, bool key, bool down, const RawKeyHandler& on_record) {
    KeyIdentity identity;
    bool injected = false;
    {
        std::lock_guard lock(state_mutex_);
        injected = xtest_devices_.contains(raw.sourceid);
        if (!key) {
            if (raw.detail >= 1 && raw.detail <= 3) buttons_down_[raw.sourceid].set(static_cast<std::size_t>(raw.detail), down);
            return;
        }
        if (raw.detail < 8 || raw.detail > 255) return;
        const auto code = static_cast<std::size_t>(raw.detail);
        keys_down_[raw.sourceid].set(code, down);
        if (raw.detail == injected_.mask_code())
            identity = KeyIdentity{kMaskKey, 0, false};
        else if (injected && injected_.scratch(code))
            identity = KeyIdentity{kPacketKey, 0, false};
        else
            identity = table_[code];
    }
    on_record(raw_record_of(identity, down, injected));
}

void RawKeyboard::run(const RawKeyHandler& on_record, const std::function<void(bool)>& registered) {
    Display* display = open_own_display();
    int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
    const int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!display || stop_fd < 0 || !XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success || (major == 2 && minor < 1)) {
        // Raw events reach the root window whatever grabs are active only from version 2.1 on.
        if (stop_fd >= 0) close(stop_fd);
        close_own_display(display);
        registered(false);
        return;
    }
    unsigned char keys[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(keys, XI_RawKeyPress);
    XISetMask(keys, XI_RawKeyRelease);
    XISetMask(keys, XI_RawButtonPress);
    XISetMask(keys, XI_RawButtonRelease);
    unsigned char tree[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(tree, XI_HierarchyChanged);
    // Master devices only: every key once, with the device it came from.
    XIEventMask masks[2] = {{XIAllMasterDevices, sizeof keys, keys}, {XIAllDevices, sizeof tree, tree}};
    const bool selected = XISelectEvents(display, DefaultRootWindow(display), masks, 2) == Success;
    XSync(display, False);
    if (!selected) {
        close(stop_fd);
        close_own_display(display);
        registered(false);
        return;
    }
    refresh_xtest_devices(display);
    {
        KeyTable table = read_key_table(display);
        std::lock_guard lock(state_mutex_);
        table_ = table;
        keys_down_.clear();
        buttons_down_.clear();
        stop_fd_ = stop_fd;
        running_ = true;
    }
    registered(true);

    const int x_fd = ConnectionNumber(display);
    for (;;) {
        {
            std::lock_guard lock(state_mutex_);
            if (stop_requested_) break;
        }
        while (XPending(display)) {
            XEvent ev;
            XNextEvent(display, &ev);
            if (ev.type == MappingNotify) {
                XRefreshKeyboardMapping(&ev.xmapping);
                KeyTable table = read_key_table(display);
                std::lock_guard lock(state_mutex_);
                table_ = table;
                continue;
            }
            if (ev.type != GenericEvent || ev.xcookie.extension != opcode || !XGetEventData(display, &ev.xcookie)) continue;
            switch (ev.xcookie.evtype) {
                case XI_HierarchyChanged: refresh_xtest_devices(display); break;
                case XI_RawKeyPress:
                case XI_RawKeyRelease:
                    on_raw_event(*static_cast<XIRawEvent*>(ev.xcookie.data), true, ev.xcookie.evtype == XI_RawKeyPress, on_record);
                    break;
                case XI_RawButtonPress:
                case XI_RawButtonRelease:
                    on_raw_event(*static_cast<XIRawEvent*>(ev.xcookie.data), false, ev.xcookie.evtype == XI_RawButtonPress,
                                 on_record);
                    break;
                default: break;
            }
            XFreeEventData(display, &ev.xcookie);
        }
        pollfd fds[2] = {{x_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents & (POLLERR | POLLHUP)) break;
    }
    {
        std::lock_guard lock(state_mutex_);
        running_ = false;
        stop_requested_ = false;
        stop_fd_ = -1;
        keys_down_.clear();
        buttons_down_.clear();
    }
    close(stop_fd);
    close_own_display(display);
}

void RawKeyboard::stop() {
    std::lock_guard lock(state_mutex_);
    stop_requested_ = true;
    if (stop_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = write(stop_fd_, &one, sizeof one);
    }
}

std::optional<bool> RawKeyboard::key_down(std::uint16_t vk) {
    std::lock_guard lock(state_mutex_);
    if (!running_) return std::nullopt;
    // Mouse buttons: left 1, right 3, middle 2.
    const int button = vk == 0x01 ? 1 : vk == 0x02 ? 3 : vk == 0x04 ? 2 : 0;
    if (button) {
        for (const auto& [source, down] : buttons_down_)
            if (down.test(static_cast<std::size_t>(button))) return true;
        return false;
    }
    for (const auto& [source, down] : keys_down_)
        for (std::size_t code = 8; code < 256; ++code)
            if (down.test(code) && vk_matches(vk, table_[code].vk)) return true;
    return false;
}

}  // namespace vexo::platform::linux_desktop
