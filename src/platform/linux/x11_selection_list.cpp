#include "platform/linux/x11_selection_list.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace vexo::platform::linux_desktop {
namespace {

using Clock = std::chrono::steady_clock;

// Names asked for before their answers are read: enough to keep the X server busy, few enough to
// look at the clock often.
constexpr std::size_t kNamesAtOnce = 8192;

struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, Free>;

struct Connection {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ~Connection() { xcb_disconnect(c); }
    bool ok() const { return !xcb_connection_has_error(c); }
};

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Waits for the owner's answer sent to `window`: the property it put the list in (none: it has
// none), or nothing by `until`.
std::optional<xcb_atom_t> wait_notify(xcb_connection_t* c, xcb_window_t window, Clock::time_point until) {
    for (;;) {
        while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
            if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
            const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
            if (notify->requestor == window) return notify->property;
        }
        if (xcb_connection_has_error(c)) return std::nullopt;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left));
    }
}

}  // namespace

SelectionList read_selection_targets(const char* selection, std::chrono::milliseconds patience) {
    const auto until = Clock::now() + patience;
    Connection x;
    if (!x.ok()) return ListElsewhere{};
    xcb_connection_t* c = x.c;
    const xcb_atom_t selection_atom = intern(c, selection);
    const xcb_atom_t targets_atom = intern(c, "TARGETS");
    const xcb_atom_t incr_atom = intern(c, "INCR");
    const xcb_atom_t property = intern(c, "VEXO_SELECTION_LIST");
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!screen || selection_atom == XCB_ATOM_NONE || property == XCB_ATOM_NONE) return ListElsewhere{};
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_convert_selection(c, window, selection_atom, targets_atom, property, XCB_CURRENT_TIME);
    xcb_flush(c);

    const auto answered = wait_notify(c, window, until);
    if (!answered) return ListNotInTime{};
    if (*answered == XCB_ATOM_NONE) return ListedAtoms{};
    Reply<xcb_get_property_reply_t> list(xcb_get_property_reply(
        c, xcb_get_property(c, 1, window, *answered, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4), nullptr));
    if (!list) return ListNotInTime{};
    if (list->type == incr_atom) return ListElsewhere{};
    // Only a list of atoms is a list of targets (as GTK reads it).
    if (list->format != 32 || (list->type != XCB_ATOM_ATOM && list->type != targets_atom)) return ListedAtoms{};
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(list.get()));
    const auto count = static_cast<std::size_t>(xcb_get_property_value_length(list.get())) / sizeof(xcb_atom_t);

    // Each atom's name asked for once, many requests before their answers are read.
    std::map<xcb_atom_t, std::optional<std::string>> names;
    for (std::size_t i = 0; i < count; ++i)
        if (atoms[i] != XCB_ATOM_NONE) names.emplace(atoms[i], std::nullopt);
    for (auto batch = names.begin(); batch != names.end();) {
        if (Clock::now() >= until) return ListNotInTime{};
        std::vector<std::pair<std::optional<std::string>*, xcb_get_atom_name_cookie_t>> asked;
        for (; batch != names.end() && asked.size() < kNamesAtOnce; ++batch)
            asked.emplace_back(&batch->second, xcb_get_atom_name(c, batch->first));
        for (auto& [name, cookie] : asked) {
            xcb_generic_error_t* error = nullptr;
            Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, cookie, &error));
            std::free(error);  // BadAtom: the server has no name for it
            if (reply) *name = std::string(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
        }
        if (xcb_connection_has_error(c)) return ListNotInTime{};
    }
    ListedAtoms listed;
    listed.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        listed.push_back(atoms[i] == XCB_ATOM_NONE ? std::nullopt : names[atoms[i]]);
    return listed;
}

}  // namespace vexo::platform::linux_desktop
