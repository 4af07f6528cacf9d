// The X11 desktop's windows as the program reads them: the window in front and its facts, its
// watch, the pointer, and the answers without an accessibility bus (this test process never has
// one; the accessibility tests run in tests/desktop_focus).
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "dictation/delivery.hpp"
#include "desktop_support/desktop_fixture.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/linux_system.hpp"
#include "platform/sim/input_sim.hpp"
#include "platform/sim/sim_clipboard.hpp"
#include "base/utf16.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace vexo::desktoptest {
namespace {

using platform::linux_desktop::X11Desktop;

std::unique_ptr<X11Desktop> open_desktop() {
    gtktest::XSession::get();
    auto desktop = X11Desktop::open();
    EXPECT_TRUE(desktop) << (desktop ? "" : desktop.error());
    return desktop ? std::move(*desktop) : nullptr;
}

// Asks the window manager to move a window, as a person dragging it would.
void move_window(platform::WindowHandle window, platform::Point to) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XMoveWindow(d, window, to.x, to.y);
    XSync(d, False);
    XCloseDisplay(d);
}

// The events of a watch, waited for one by one.
class WatchLog {
public:
    void add(const platform::WinEvent& event) {
        std::lock_guard guard(lock_);
        events_.push_back(event);
        cv_.notify_all();
    }
    bool wait_for(std::uint32_t kind, const std::function<bool(platform::WindowHandle)>& which,
                  std::chrono::milliseconds at_most = std::chrono::seconds(20)) {
        std::unique_lock guard(lock_);
        return cv_.wait_for(guard, at_most, [&] {
            for (const auto& e : events_)
                if (e.event == kind && which(e.window)) return true;
            return false;
        });
    }
    // Forgets what was heard, but for the window the watch last heard come to the front: the
    // window manager may bring a window forward before the test asks it to, and the watch is
    // right to have heard it then.
    void clear() {
        std::lock_guard guard(lock_);
        const auto last = std::find_if(events_.rbegin(), events_.rend(),
                                       [](const auto& e) { return e.event == platform::kEventSystemForeground; });
        std::vector<platform::WinEvent> kept;
        if (last != events_.rend()) kept.push_back(*last);
        events_ = std::move(kept);
    }
    // What was heard, for a failure's message.
    std::string heard() {
        std::lock_guard guard(lock_);
        std::string out;
        for (const auto& e : events_) out += " " + std::to_string(e.event) + ":" + std::to_string(e.window);
        return out.empty() ? " nothing" : out;
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<platform::WinEvent> events_;
};

TEST(DesktopWindows, TheWindowInFrontAndItsFacts) {
    auto desktop = open_desktop();
    ASSERT_TRUE(desktop);
    auto app = EntryApp::start(false, "Facts of the front window");
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->focus("plain"));
    screenshot("windows-front");

    const auto front = desktop->foreground_window();
    EXPECT_EQ(front, app->window());
    const auto owner = desktop->window_owner(front);
    EXPECT_EQ(owner.process, static_cast<platform::ProcessId>(app->pid()));
    EXPECT_NE(owner.thread, 0u);
    EXPECT_EQ(desktop->window_title(front), "Facts of the front window");
    EXPECT_EQ(desktop->window_text_length(front), 25);
    const auto program = std::filesystem::canonical(testsupport::build_dir() / "tests" / "vexo-entry-app");
    EXPECT_EQ(desktop->process_image_path(owner.process, 512), utf8_to_utf16(program.string()));
    // The buffer's size bounds the path, as the system's query does.
    EXPECT_EQ(desktop->process_image_path(owner.process, 8), std::nullopt);
    EXPECT_EQ(desktop->class_name(front, 128), u"Vexo-entry-app");
    EXPECT_EQ(desktop->class_name(front, 5), u"Vexo");
    EXPECT_TRUE(desktop->is_window_visible(front));
    EXPECT_FALSE(desktop->is_iconic(front));
    EXPECT_EQ(desktop->window_ex_style(front) & platform::kExStyleToolWindow, 0u);
    EXPECT_EQ(desktop->window_cloaked(front), std::optional<bool>(false));

    // The rectangle holds the window's client area; the left monitor holds the window.
    const auto rect = desktop->window_rect(front);
    ASSERT_TRUE(rect);
    const auto origin = desktop->client_to_screen(front, {0, 0});
    const auto size = desktop->client_size(front);
    ASSERT_TRUE(origin && size);
    EXPECT_TRUE(rect->contains(*origin));
    EXPECT_GE(rect->width, static_cast<std::int32_t>(size->width));
    EXPECT_EQ(desktop->monitor_of_window(front), (platform::Rect{0, 0, 1920, 1200}));
    EXPECT_EQ(desktop->monitor_nearest_window(front), (platform::Rect{0, 0, 1920, 1200}));

    // The window is listed, and paste-last would take it.
    bool listed = false;
    desktop->enum_windows([&](platform::WindowHandle w) { return !(listed = w == front); });
    EXPECT_TRUE(listed);
    FindTargetRecord record{.own_process = desktop->current_process_id()};
    desktop->enum_windows([&](platform::WindowHandle w) { return find_target_window(*desktop, w, record); });
    EXPECT_TRUE(record.found);
    EXPECT_EQ(record.window, front);

    // A window that is gone has no owner and no facts.
    const platform::WindowHandle gone = 0x7ffff0;
    EXPECT_EQ(desktop->window_owner(gone).process, 0u);
    EXPECT_EQ(desktop->window_owner(gone).thread, 0u);
    EXPECT_FALSE(desktop->window_rect(gone));
    EXPECT_TRUE(desktop->class_name(gone, 128).empty());
    EXPECT_FALSE(desktop->set_foreground_window(gone));
}

// Names `window` as the window in front on the root, as a window manager does (some name the
// root itself while no application has the focus).
void name_in_front(Display* d, platform::WindowHandle window) {
    const ::Window value = window;
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
    XSync(d, False);
}

// Names `window` in front until the watch hears it. The window manager writes the same property
// as it finishes a focus change asked of it earlier; when its write lands between ours and the
// watch's read, the watch rightly sees no change, so the name is written again.
bool name_in_front_until_heard(WatchLog& log, platform::WindowHandle window) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const auto heard = [&](auto w) { return w == window; };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < give_up) {
        if (gtktest::XSession::get().active_window() != window) name_in_front(d, window);
        done = log.wait_for(platform::kEventSystemForeground, heard, std::chrono::milliseconds(500));
    }
    XCloseDisplay(d);
    return done;
}

// Asks the desktop to bring `window` to the front until the watch hears it there. A busy window
// manager answers after the desktop's own patience, and may drop a request made while it still
// gives the focus to a window it just mapped. It also ignores a request for the window it already
// has in front, which it may have while the property still names another (the watch's start names
// windows in front itself): after a miss, `other` is brought forward first, so the manager changes
// the focus and names the window anew.
bool bring_to_front_until_heard(X11Desktop& desktop, WatchLog& log, platform::WindowHandle window,
                                platform::WindowHandle other) {
    const auto heard = [&](auto w) { return w == window; };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        (void)desktop.set_foreground_window(window);
        if (log.wait_for(platform::kEventSystemForeground, heard, std::chrono::seconds(1))) return true;
        if (std::chrono::steady_clock::now() >= give_up) return false;
        (void)desktop.set_foreground_window(other);
    }
}

// Hears the window in front change (and, given a process, that process's windows move) on a thread
// of its own, as the program's window watch does, until the thread is ended; returns once the
// watch hears changes.
std::jthread watch_windows(X11Desktop& desktop, WatchLog& log, std::optional<platform::ProcessId> moves_of = {}) {
    std::promise<bool> hooked;
    auto set = hooked.get_future();
    std::jthread watcher([&desktop, &log, moves_of, hooked = std::move(hooked)](std::stop_token stop) mutable {
        const auto add = [&log](const platform::WinEvent& e) { log.add(e); };
        auto front = desktop.set_win_event_hook(platform::kEventSystemForeground, platform::kEventSystemMinimizeEnd, 0, add);
        std::optional<platform::WinEventHook> moves;
        if (moves_of)
            if (auto hook = desktop.set_win_event_hook(platform::kEventObjectLocationChange,
                                                       platform::kEventObjectLocationChange, *moves_of, add))
                moves = *hook;
        hooked.set_value(front.has_value() && (moves.has_value() || !moves_of));
        if (!front) return;
        desktop.run_message_loop(stop);
        desktop.unhook_win_event(*front);
        if (moves) desktop.unhook_win_event(*moves);
    });
    EXPECT_TRUE(set.get()) << "the watch's hooks could not be set";
    // The watch reads which window is in front once its loop runs, and hears changes from there:
    // a switch made before that is not one to it. Naming the root in front (never the window in
    // front before) and hearing it shows the loop runs; the window in front is then named again, as
    // the window manager has it, and heard, so the tests' own switches start from it.
    Display* d = XOpenDisplay(nullptr);
    EXPECT_NE(d, nullptr);
    const platform::WindowHandle root = d ? DefaultRootWindow(d) : 0;
    if (d) XCloseDisplay(d);
    const platform::WindowHandle front = desktop.foreground_window();
    for (const platform::WindowHandle named : {root, front}) {
        if (named == 0 || (named == front && front == root)) continue;
        EXPECT_TRUE(name_in_front_until_heard(log, named)) << "the watch never heard " << named << " come to the front";
    }
    log.clear();
    return watcher;
}

TEST(DesktopWindows, TheWatchSeesTheWindowInFrontChange) {
    auto desktop = open_desktop();
    ASSERT_TRUE(desktop);
    auto first = EntryApp::start(false, "First window");
    auto second = EntryApp::start(false, "Second window");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->focus("plain"));

    WatchLog log;
    const auto watcher = watch_windows(*desktop, log, static_cast<platform::ProcessId>(second->pid()));
    const auto in_front = [&](const EntryApp& app) {
        return log.wait_for(platform::kEventSystemForeground, [&](auto w) { return w == app.window(); });
    };
    // A known start, as the watch hears it.
    ASSERT_TRUE(bring_to_front_until_heard(*desktop, log, first->window(), second->window())) << "heard:" << log.heard();

    // The person switches to the other window; then the program brings the first one back.
    log.clear();
    ASSERT_TRUE(second->focus("plain"));
    EXPECT_TRUE(in_front(*second)) << "heard:" << log.heard();
    log.clear();
    EXPECT_TRUE(desktop->set_foreground_window(first->window()));
    EXPECT_TRUE(in_front(*first)) << "heard:" << log.heard();
    EXPECT_EQ(desktop->foreground_window(), first->window());
    screenshot("windows-switched");

    // Moves are heard for the process watched, while its window is in front.
    log.clear();
    ASSERT_TRUE(second->focus("plain"));
    ASSERT_TRUE(in_front(*second)) << "heard:" << log.heard();
    const auto before = desktop->window_rect(second->window());
    ASSERT_TRUE(before);
    move_window(second->window(), {before->x + 40, before->y + 30});
    EXPECT_TRUE(log.wait_for(platform::kEventObjectLocationChange, [&](auto w) { return w == second->window(); }));
}


// The window in front was the root for a while: the watch still hears every window that comes to
// the front after it, not only the first.
TEST(DesktopWindows, TheWatchGoesOnHearingOnceTheRootWasInFront) {
    auto desktop = open_desktop();
    ASSERT_TRUE(desktop);
    auto first = EntryApp::start(false, "First window");
    auto second = EntryApp::start(false, "Second window");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->focus("plain"));

    WatchLog log;
    const auto watcher = watch_windows(*desktop, log);

    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const platform::WindowHandle root = DefaultRootWindow(d);
    XCloseDisplay(d);
    ASSERT_TRUE(name_in_front_until_heard(log, root));
    // The window manager names the applications again as the person turns to them.
    for (EntryApp* app : {second.get(), first.get(), second.get()}) {
        log.clear();
        ASSERT_TRUE(app->focus("plain"));
        EXPECT_TRUE(log.wait_for(platform::kEventSystemForeground, [&](auto w) { return w == app->window(); }))
            << "the watch did not hear " << desktop->window_title(app->window()) << " come to the front; heard:"
            << log.heard();
    }
}

TEST(DesktopWindows, WithoutAnAccessibilityBusTheFocusIsUnknown) {
    auto desktop = open_desktop();
    ASSERT_TRUE(desktop);
    ASSERT_FALSE(platform::linux_desktop::accessibility_bus_running());
    auto app = EntryApp::start(false);
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->focus("password"));

    // Each answer is "unknown", and the program is still here to give it.
    EXPECT_FALSE(desktop->focused_element_is_password());
    EXPECT_FALSE(desktop->focused_element_rect());
    EXPECT_EQ(desktop->gui_thread_caret(desktop->window_owner(app->window()).thread), std::nullopt);
    EXPECT_EQ(desktop->gui_thread_focus(desktop->window_owner(app->window()).thread), std::nullopt);

    // Delivery then counts the field as no password field, as the Windows rule says for an
    // automation client that cannot be reached.
    platform::sim::SimClipboard clipboard;
    auto private_clipboard = PrivateClipboard::create(clipboard);
    platform::sim::SimInput keys;
    TextDelivery delivery(*desktop, keys, private_clipboard);
    EXPECT_FALSE(delivery.focus_is_password());
    const auto target = delivery.foreground_target();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->window, app->window());
    EXPECT_EQ(target->process, static_cast<std::uint32_t>(app->pid()));
}

TEST(DesktopWindows, ThePointerAndTheIdleTime) {
    gtktest::XSession::get().click({1234, 567}, 2);
    platform::linux_desktop::LinuxSystem system({"vexo-dictation"});
    EXPECT_EQ(system.cursor_position(), (platform::Point{1234, 567}));
    auto idle = system.idle_seconds();
    ASSERT_TRUE(idle) << idle.error();
    // Every other operation is the process's own.
    testsupport::ScopedEnv probe("VEXO_PROBE", "here");
    EXPECT_EQ(system.env_raw("VEXO_PROBE"), std::optional<std::string>("here"));
}

}  // namespace
}  // namespace vexo::desktoptest
