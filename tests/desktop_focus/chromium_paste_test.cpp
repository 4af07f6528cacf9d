// Long words pasted into a freshly started chromium that is slow between its reads. Chromium reads
// a paste in several requests (the text, the list of targets again and again, the text once more
// to insert it), and on a busy machine they come hundreds of milliseconds apart: the person's
// clipboard given back between them is what it pastes, or it drops the paste when it sees the
// clipboard change. The test stops chromium twice, as a busy machine does: right after its first
// read of the text, and again at its next request, each time for half the while the program waits
// after a request; between its two reads of the text more than that whole while goes by.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include "desktop_focus/delivery_fixture.hpp"
#include "desktop_support/desktop_fixture.hpp"
#include "dictation/delivery.hpp"
#include "platform/linux/selection_clipboard.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/x11_input.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vexo::desktoptest {
namespace {

// The page says in its title when the textarea has the keyboard ("ready") and how many characters
// it holds once something arrives ("got N").
constexpr const char* kPage =
    "<!doctype html><title>loading</title><body><textarea id=t autofocus rows=8 cols=60></textarea><script>"
    "const t = document.getElementById('t');"
    "const ready = () => { if (document.hasFocus() && document.activeElement === t && !t.value) document.title = 'ready'; };"
    "window.addEventListener('focus', ready); t.addEventListener('focus', ready); ready();"
    "t.addEventListener('input', () => { document.title = 'got ' + t.value.length; });"
    "</script>";

// Waits until the window's title (_NET_WM_NAME) holds `want`, woken by its property changes.
bool wait_title(std::uint64_t window, const std::string& want, std::string& seen, std::chrono::seconds limit) {
    Display* d = XOpenDisplay(gtktest::XSession::get().display().c_str());
    if (!d) return false;
    XSelectInput(d, window, PropertyChangeMask);
    const Atom name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    const auto until = std::chrono::steady_clock::now() + limit;
    bool found = false;
    for (;;) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, window, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
            data) {
            seen.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        found = seen.starts_with(want + " - ");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (found || left.count() <= 0) break;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        if (!XPending(d)) poll(&p, 1, static_cast<int>(left.count()));
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
        }
    }
    XCloseDisplay(d);
    return found;
}

// Watches the requests for the clipboard that reach this process (GTK serves it here): stops the
// processes `reader` for `pause` when the text is first asked for and again at the first request
// after that, and tells what came and when in a failure's message.
class SlowReader {
public:
    SlowReader(std::set<pid_t> reader, std::chrono::milliseconds pause)
        : reader_(std::move(reader)), pause_(pause), since_(std::chrono::steady_clock::now()) {
        on_gtk([this] { gdk_window_add_filter(nullptr, &SlowReader::note, this); });
    }
    ~SlowReader() {
        on_gtk([this] {
            gdk_window_remove_filter(nullptr, &SlowReader::note, this);
            if (resume_ != 0) g_source_remove(resume_);
        });
        go_on();
    }
    std::string told() {
        std::lock_guard guard(lock_);
        return lines_;
    }

private:
    static void on_gtk(std::function<void()> work) {
        std::promise<void> done;
        auto call = [&] {
            work();
            done.set_value();
        };
        g_main_context_invoke(
            nullptr, [](gpointer data) -> gboolean { (*static_cast<decltype(call)*>(data))(); return G_SOURCE_REMOVE; },
            &call);
        done.get_future().wait();
    }
    // On GTK's thread, before GTK answers the request.
    static GdkFilterReturn note(GdkXEvent* xevent, GdkEvent*, gpointer data) {
        auto* self = static_cast<SlowReader*>(data);
        const auto* e = static_cast<XEvent*>(xevent);
        if (e->type != SelectionRequest) return GDK_FILTER_CONTINUE;
        char* name = XGetAtomName(e->xselectionrequest.display, e->xselectionrequest.target);
        const std::string target = name ? name : "?";
        XFree(name);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              self->since_);
        std::lock_guard guard(self->lock_);
        self->lines_ += std::to_string(ms.count()) + " ms: " + target + "\n";
        if (self->stops_ < 2 && self->resume_ == 0 && (self->stops_ == 1 || target == "UTF8_STRING")) {
            ++self->stops_;
            self->lines_ += "  stopped for " + std::to_string(self->pause_.count()) + " ms\n";
            for (pid_t p : self->reader_) kill(p, SIGSTOP);
            self->resume_ = g_timeout_add(static_cast<guint>(self->pause_.count()), [](gpointer data) -> gboolean {
                auto* self = static_cast<SlowReader*>(data);
                self->resume_ = 0;
                self->go_on();
                return G_SOURCE_REMOVE;
            }, self);
        }
        return GDK_FILTER_CONTINUE;
    }
    void go_on() {
        for (pid_t p : reader_) kill(p, SIGCONT);
    }

    const std::set<pid_t> reader_;
    const std::chrono::milliseconds pause_;
    const std::chrono::steady_clock::time_point since_;
    guint resume_ = 0;  // on GTK's thread only
    std::mutex lock_;
    int stops_ = 0;  // on GTK's thread only
    std::string lines_;
};

// A process and every process under it.
std::set<pid_t> process_tree(pid_t root) {
    std::set<pid_t> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            char state;
            int parent;
            if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2)
                continue;
            if (tree.contains(parent) && tree.insert(std::stoi(name)).second) grew = true;
        }
    }
    return tree;
}

class DesktopChromiumPaste : public DeliveryOnTheDesktop {};

TEST_F(DesktopChromiumPaste, LongWordsArriveInAFreshlyStartedChromiumThatIsSlowBetweenItsReads) {
    auto& session = gtktest::XSession::get();
    const std::string persons = "the person's clipboard";
    const std::string words = "Words long enough to be pasted into the browser, not typed";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testsupport::LogCapture log;
        auto person = ForeignOwner::take({{"UTF8_STRING", Bytes(persons.begin(), persons.end())}});
        ASSERT_TRUE(person);
        testsupport::TempDir dir;
        const auto page = dir.path() / "page.html";
        std::ofstream(page) << kPage;
        auto chromium = gtktest::XSession::spawn_child(
            {"/usr/bin/chromium", "--no-sandbox", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-gpu",
             "--user-data-dir=" + (dir.path() / "profile").string(), "file://" + page.string()});
        ASSERT_GT(chromium.pid, 0);
        struct Ending {
            gtktest::XSession::Child& child;
            ~Ending() { gtktest::XSession::end_child(child); }
        } ending{chromium};
        const auto window = session.wait_window_of(chromium.pid);
        ASSERT_NE(window, 0u);
        session.activate(window);
        ASSERT_TRUE(session.wait_active(window));
        std::string title;
        ASSERT_TRUE(wait_title(window, "ready", title, std::chrono::seconds(30))) << title;

        // Half the time the program waits after a request before it gives the clipboard back.
        SlowReader slow(process_tree(chromium.pid), kReadSettle / 2);
        TextDelivery delivery(*desktop, *keys, paste);
        EXPECT_EQ(delivery.deliver_text(delivery.foreground_target(), words), DeliveryAnswer(words.size()));
        const bool arrived = wait_title(window, "got " + std::to_string(words.size()), title, std::chrono::seconds(20));
        paste->wait_restores();
        screenshot("chromium-pasted-" + std::to_string(round));
        std::string logged;
        for (const auto& line : log.lines()) logged += line;
        EXPECT_TRUE(arrived) << "the textarea's title: " << title << " (\"got " << persons.size()
                             << "\": it pasted the person's clipboard); the log:\n" << logged
                             << "the requests for the clipboard since the delivery began:\n" << slow.told();
        EXPECT_TRUE(log.mentions("ms after the paste key; clipboard given back"));
        EXPECT_EQ(read_clipboard("UTF8_STRING"), Bytes(persons.begin(), persons.end()));
        if (!arrived) break;
    }
}

}  // namespace
}  // namespace vexo::desktoptest
