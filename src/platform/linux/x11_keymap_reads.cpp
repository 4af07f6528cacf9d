#include "platform/linux/x11_keymap_reads.hpp"

#include <poll.h>
#include <X11/Xproto.h>
#include <X11/extensions/XKB.h>

#include "platform/linux/x11_keymap.hpp"

namespace vexo::platform::linux_desktop {
namespace {

using Clock = std::chrono::steady_clock;

// How long the focused application gets to read the map.
constexpr auto kReadPatience = std::chrono::seconds(2);

}  // namespace

template <typename Done>
bool KeymapReads::pump_until(Done done, Clock::time_point until) {
    for (;;) {
        XRecordProcessReplies(data_);
        if (done()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fd{ConnectionNumber(data_), POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left)) > 0 && (fd.revents & (POLLERR | POLLHUP))) return false;
    }
}

bool KeymapReads::start(Display* control, ::Window focus, ::Window own) {
    control_ = control;
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(control, &major, &minor)) return false;
    int event = 0, error = 0;
    if (!XQueryExtension(control, XkbName, &xkb_opcode_, &event, &error)) xkb_opcode_ = 0;
    data_ = open_own_display();
    if (!data_) return false;
    XRecordRange* core = XRecordAllocRange();
    core->core_requests.first = X_ChangeKeyboardMapping;
    core->core_requests.last = X_GetKeyboardMapping;
    XRecordRange* xkb = XRecordAllocRange();
    const auto opcode = static_cast<unsigned char>(xkb_opcode_);
    xkb->ext_requests.ext_major = {opcode, opcode};
    xkb->ext_requests.ext_minor = {X_kbGetMap, X_kbGetMap};
    XRecordRange* ranges[2] = {core, xkb};
    XRecordClientSpec clients[2] = {focus, own};
    context_ = XRecordCreateContext(control, 0, clients, 2, ranges, xkb_opcode_ ? 2 : 1);
    XFree(core);
    XFree(xkb);
    XSync(control, False);
    if (!context_ || !XRecordEnableContextAsync(data_, context_, &KeymapReads::intercepted, reinterpret_cast<XPointer>(this))) {
        stop();
        return false;
    }
    XFlush(data_);
    // Recording has begun once the server says so; changes after that are seen.
    return pump_until([&] { return started_; }, Clock::now() + kReadPatience);
}

bool KeymapReads::wait_read() {
    return pump_until([&] { return changes_seen_ == changes_sent_ && read_since_change_; },
                      Clock::now() + kReadPatience);
}

void KeymapReads::stop() {
    if (context_) {
        XRecordDisableContext(control_, context_);
        XRecordFreeContext(control_, context_);
        XSync(control_, False);
        context_ = 0;
    }
    close_own_display(data_);
    data_ = nullptr;
}

void KeymapReads::intercepted(XPointer self_pointer, XRecordInterceptData* data) {
    auto* self = reinterpret_cast<KeymapReads*>(self_pointer);
    if (data->category == XRecordStartOfData) self->started_ = true;
    if (data->category == XRecordFromClient && data->data_len > 0) {
        const unsigned char major = data->data[0];
        // Only this facility changes the map; its own reads of the map do not count.
        if (major == X_ChangeKeyboardMapping) {
            ++self->changes_seen_;
            self->own_client_ = data->id_base;
            self->read_since_change_ = false;
        } else if (data->id_base != self->own_client_ &&
                   (major == X_GetKeyboardMapping ||
                    (self->xkb_opcode_ && major == self->xkb_opcode_ && data->data_len > 0 && data->data[1] == X_kbGetMap))) {
            self->read_since_change_ = true;
        }
    }
    XRecordFreeData(data);
}

}  // namespace vexo::platform::linux_desktop
