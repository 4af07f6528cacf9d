// The X11 keyboard on the tests' own desktop: raw keys with their sides and the injected flag, the
// key state, the hot-key probe, typing into a GTK entry and into xterm, and the paste chord.
// Keys are sent by keycode, from the desktop's own keyboard (a person) or through XTest.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_support/entry_app_driver.hpp"
#include "desktop_support/x_session.hpp"
#include "platform/linux/x11_input.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/test_paths.hpp"

namespace vexo::platform::linux_desktop {
namespace {

using gtktest::EntryApp;
using gtktest::XSession;
using namespace std::chrono_literals;

std::filesystem::path screenshot_path(const std::string& name) {
    return testsupport::build_dir() / "screenshots" / ("desktop-keys-" + name + ".png");
}

// Runs the raw keyboard on a thread of its own and keeps every record.
class RawRecorder {
public:
    explicit RawRecorder(Input& input) : input_(input) {
        thread_ = std::thread([this] {
            input_.run_raw_keyboard(
                [this](const RawKeyRecord& record) {
                    std::lock_guard lock(mutex_);
                    records_.push_back(record);
                    changed_.notify_all();
                },
                [this](bool ok) {
                    std::lock_guard lock(mutex_);
                    ++reports_;
                    registered_ = ok;
                    changed_.notify_all();
                });
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 20s, [&] { return reports_ > 0; });
    }
    ~RawRecorder() {
        input_.stop_raw_keyboard();
        thread_.join();
    }
    bool registered() {
        std::lock_guard lock(mutex_);
        return registered_ && reports_ == 1;
    }
    // The next `count` records (fewer when they did not come within the limit).
    std::vector<RawKeyRecord> take(std::size_t count, std::chrono::seconds limit = 20s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return records_.size() >= count; });
        const auto n = std::min(count, records_.size());
        std::vector<RawKeyRecord> out(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(n));
        records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(n));
        return out;
    }
    bool ended_within(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ended_; });
    }

private:
    Input& input_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RawKeyRecord> records_;
    int reports_ = 0;
    bool registered_ = false;
    bool ended_ = false;
};

class X11InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        session_ = &XSession::get();
        input_ = make_x11_input();
    }
    XSession* session_ = nullptr;
    std::unique_ptr<Input> input_;
};

TEST_F(X11InputTest, RawKeysTellLeftFromRightAndInjectedFromTyped) {
    RawRecorder raw(*input_);
    ASSERT_TRUE(raw.registered());
    struct Case {
        unsigned long keysym;
        std::uint16_t vk;
        std::uint16_t make;
        bool e0;
    };
    const Case cases[] = {
        {XK_Control_L, 0x11, 0x1D, false}, {XK_Control_R, 0x11, 0x1D, true}, {XK_Super_L, 0x5B, 0x5B, true},
        {XK_Super_R, 0x5C, 0x5C, true},    {XK_Alt_L, 0x12, 0x38, false},    {XK_Alt_R, 0x12, 0x38, true},
        {XK_Shift_L, 0x10, 0x2A, false},   {XK_Shift_R, 0x10, 0x36, false},  {XK_a, 'A', 0x1E, false},
    };
    for (const Case& c : cases) {
        for (bool injected : {false, true}) {
            SCOPED_TRACE(std::string(XKeysymToString(c.keysym)) + (injected ? " injected" : " typed"));
            const unsigned code = session_->keycode(c.keysym);
            ASSERT_NE(code, 0u);
            for (bool down : {true, false}) {
                if (injected) session_->injected_key(code, down);
                else session_->keyboard_key(code, down);
            }
            auto records = raw.take(2);
            ASSERT_EQ(records.size(), 2u);
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(records[i].vk, c.vk);
                EXPECT_EQ(records[i].make_code, c.make);
                EXPECT_EQ(records[i].flags, (i == 0 ? 0 : kRawKeyBreak) | (c.e0 ? kRawKeyE0 : 0));
                EXPECT_EQ(records[i].injected, injected);
            }
        }
    }
}

TEST_F(X11InputTest, RawKeyboardStopsOnRequest) {
    auto raw = std::make_unique<RawRecorder>(*input_);
    ASSERT_TRUE(raw->registered());
    input_->stop_raw_keyboard();
    EXPECT_TRUE(raw->ended_within(20s));
}

TEST_F(X11InputTest, KeyStateFollowsTheRawStreamAndTheServerWithoutIt) {
    const unsigned right_ctrl = session_->keycode(XK_Control_R);
    const unsigned super = session_->keycode(XK_Super_L);
    auto expect_state = [&](bool ctrl, bool win) {
        EXPECT_EQ(input_->key_down(0xA3), ctrl);
        EXPECT_EQ(input_->key_down(0x11), ctrl);
        EXPECT_FALSE(input_->key_down(0xA2));
        EXPECT_EQ(input_->key_down(0x5B), win);
        EXPECT_FALSE(input_->key_down(0x5C));
    };
    {
        RawRecorder raw(*input_);
        ASSERT_TRUE(raw.registered());
        session_->keyboard_key(right_ctrl, true);
        session_->injected_key(super, true);
        ASSERT_EQ(raw.take(2).size(), 2u);
        expect_state(true, true);
        session_->keyboard_key(right_ctrl, false);
        session_->injected_key(super, false);
        ASSERT_EQ(raw.take(2).size(), 2u);
        expect_state(false, false);
    }
    // No raw stream: the server's key map answers.
    session_->keyboard_key(right_ctrl, true);
    expect_state(true, false);
    session_->keyboard_key(right_ctrl, false);
    expect_state(false, false);
}

TEST_F(X11InputTest, AChordAnotherClientHoldsReadsAsTaken) {
    constexpr std::uint16_t kF7 = 0x76;
    struct Case {
        const char* what;
        unsigned other_grab;         // modifiers another client grabs F7 with (~0: none)
        std::uint32_t probe;         // the chord asked about
        bool taken;
    };
    const Case cases[] = {
        {"free", ~0u, kModControl | kModShift, false},
        {"same chord", ControlMask | ShiftMask, kModControl | kModShift, true},
        {"with Num Lock", ControlMask | ShiftMask | Mod2Mask, kModControl | kModShift, true},
        {"with Caps Lock", ControlMask | ShiftMask | LockMask, kModControl | kModShift, true},
        {"other modifiers", ControlMask, kModControl | kModShift, false},
        {"Super", Mod4Mask | Mod1Mask, kModWin | kModAlt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.other_grab != ~0u) session_->grab_key(XK_F7, c.other_grab);
        const bool registered = input_->register_hot_key(7, c.probe | kModNoRepeat, kF7);
        EXPECT_EQ(!registered, c.taken);
        if (registered) {
            // While the probe holds it, it is taken for everyone else, this facility included.
            EXPECT_FALSE(input_->register_hot_key(8, c.probe, kF7));
            EXPECT_TRUE(input_->unregister_hot_key(7));
            EXPECT_FALSE(input_->unregister_hot_key(7));
        }
        if (c.other_grab != ~0u) session_->ungrab_key(XK_F7, c.other_grab);
    }
    // Let go by the other client: free again.
    EXPECT_TRUE(input_->register_hot_key(7, kModControl | kModShift, kF7));
    EXPECT_TRUE(input_->unregister_hot_key(7));
}

TEST_F(X11InputTest, BatchesAnswerHowManyEventsWereAccepted) {
    const KeyInput unknown[] = {{0xE9, 0, 0}};
    EXPECT_EQ(input_->send_input(unknown), 0u);
    const KeyInput lone_second_unit[] = {{0, 0xDC00, kKeyEventUnicode}};
    EXPECT_EQ(input_->send_input(lone_second_unit), 0u);
    const KeyInput mask_then_unknown[] = {{0xE8, 0, 0}, {0xE8, 0, kKeyEventKeyUp}, {0xE9, 0, 0}};
    EXPECT_EQ(input_->send_input(mask_then_unknown), 2u);
    EXPECT_EQ(input_->send_input({}), 0u);
}

// --- typing --------------------------------------------------------------------------------------

std::u16string utf16(std::string_view utf8) {
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += static_cast<std::size_t>(extra) + 1;
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::size_t code_points(std::string_view utf8) {
    std::size_t n = 0;
    for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

std::vector<KeyInput> typing_events(std::string_view utf8) {
    std::vector<KeyInput> events;
    for (char16_t unit : utf16(utf8)) {
        events.push_back({0, unit, kKeyEventUnicode});
        events.push_back({0, unit, kKeyEventUnicode | kKeyEventKeyUp});
    }
    return events;
}

std::string paragraph() {
    const std::string sentence =
        "The quick brown fox jumps over the lazy dog; PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS, 0123456789 "
        "(and ~`!@#$%^&*_+-={}[]|\\:\"'<>?,./) ";
    std::string text;
    while (text.size() < 2000) text += sentence;
    text.resize(2000);
    return text;
}

// What typing must deliver byte for byte, wherever it types.
const std::vector<std::pair<std::string, std::string>>& typing_table() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"ascii", "Hello, world 42!"},
        {"latin", "Grüße, café ñ €"},
        {"upper-latin", "ÀÉÎÕÜ"},
        {"cjk", "日本語"},
        {"emoji", "😀"},
        {"rtl", "שלום مرحبا"},
        // Many of the layout's own characters around a few others in one round.
        {"mixed", "Crème brûlée, café au lait & piña colada: 12 € (zwölf) — xyz QWERTY"},
        {"paragraph", paragraph()},
    };
    return table;
}

// The whole key map, to see that typing gives every scratch keycode back.
std::vector<KeySym> key_map() {
    Display* d = XOpenDisplay(nullptr);
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<KeySym> out(syms, syms + (max - min + 1) * per);
    XFree(syms);
    XCloseDisplay(d);
    return out;
}

// Waits until the key map is `expected` again (the scratch keycodes typed into an application that
// takes no pings go back when the typing facility ends).
bool wait_key_map(const std::vector<KeySym>& expected, std::chrono::seconds limit = 20s) {
    Display* d = XOpenDisplay(nullptr);
    const auto until = std::chrono::steady_clock::now() + limit;
    bool same = false;
    for (;;) {
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
        }
        if ((same = key_map() == expected)) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{ConnectionNumber(d), POLLIN, 0};  // a MappingNotify reaches every client
        poll(&p, 1, static_cast<int>(left));
    }
    XCloseDisplay(d);
    return same;
}

TEST_F(X11InputTest, TextArrivesExactlyInAGtkEntry) {
    EntryApp app;
    ASSERT_TRUE(app.ready());
    ASSERT_TRUE(session_->wait_managed(app.window()));
    const auto map_before = key_map();
    for (const std::string field : {"plain", "password"}) {
        ASSERT_TRUE(app.focus(field));
        for (const auto& [name, text] : typing_table()) {
            SCOPED_TRACE(field + " " + name);
            ASSERT_TRUE(app.set(field, ""));
            const auto events = typing_events(text);
            EXPECT_EQ(input_->send_input(events), events.size());
            EXPECT_TRUE(app.wait_length(field, code_points(text)));
            EXPECT_EQ(app.text(field), text);
            EXPECT_EQ(key_map(), map_before);
            if (field == "plain") session_->screenshot(screenshot_path("entry-" + name));
        }
    }
}

TEST_F(X11InputTest, PasteChordReachesTheEntry) {
    EntryApp app;
    ASSERT_TRUE(app.ready());
    ASSERT_TRUE(session_->wait_managed(app.window()));
    ASSERT_TRUE(app.focus("plain")) << "active window " << session_->active_window() << ", the application's " << app.window();
    ASSERT_TRUE(app.set("plain", ""));
    const std::string words = "pasted words, ñ € 日本 ✓";
    ASSERT_TRUE(app.copy(words));
    // As text delivery presses it: each step on its own.
    const KeyInput ctrl_down{0x11, 0, 0};
    const KeyInput v[] = {{'V', 0, 0}, {'V', 0, kKeyEventKeyUp}};
    const KeyInput ctrl_up{0x11, 0, kKeyEventKeyUp};
    EXPECT_EQ(input_->send_input({&ctrl_down, 1}), 1u);
    EXPECT_EQ(input_->send_input(v), 2u);
    EXPECT_EQ(input_->send_input({&ctrl_up, 1}), 1u);
    EXPECT_TRUE(app.wait_length("plain", code_points(words)));
    EXPECT_EQ(app.text("plain"), words);
    EXPECT_FALSE(input_->key_down(0x11));
    session_->screenshot(screenshot_path("pasted"));
}

// An xterm whose shell passes every typed byte, unchanged, to a pipe the test reads.
class XtermReader {
public:
    explicit XtermReader(const std::filesystem::path& dir) {
        fifo_ = dir / "typed";
        mkfifo(fifo_.c_str(), 0600);
        fd_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const std::string script = "exec 3>'" + fifo_.string() + "'; stty raw -echo; printf R >&3; exec cat >&3";
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(1);
            setenv("LC_ALL", "C.UTF-8", 1);
            execlp("xterm", "xterm", "-u8", "-geometry", "100x20+40+600", "-e", "sh", "-c", script.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~XtermReader() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    pid_t pid() const { return pid_; }
    // Reads until `count` bytes came (fewer when they did not come within the limit).
    std::string read(std::size_t count, std::chrono::seconds limit = 60s) {
        std::string out;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (out.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - out.size()));
            if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    std::filesystem::path fifo_;
    int fd_ = -1;
    pid_t pid_ = -1;
};

// The xterm started, reading, in front and with the server's keyboard focus; its window in `window`.
::testing::AssertionResult in_front(XtermReader& xterm, std::uint64_t* window = nullptr) {
    if (xterm.read(1) != "R") return ::testing::AssertionFailure() << "xterm's shell never started";
    auto& session = XSession::get();
    const std::uint64_t managed = session.wait_window_of(xterm.pid());
    if (managed == 0) return ::testing::AssertionFailure() << "xterm's window never came";
    if (window) *window = managed;
    session.activate(managed);
    if (!session.wait_active(managed)) return ::testing::AssertionFailure() << "xterm never came to the front";
    // The window manager may list it as active while the server's focus went elsewhere (to
    // PointerRoot as the last xterm closed): the keys would go to no window at all. The focus is
    // given again until it holds: a busy manager may not yet have mapped the window, and a focus
    // given to a window not yet viewable is refused.
    const bool focused = testsupport::eventually([&] {
        if (session.input_focus() == managed) return true;
        session.set_input_focus(managed);
        return session.input_focus() == managed;
    });
    if (!focused)
        return ::testing::AssertionFailure() << "the keyboard focus is on " << session.input_focus()
                                             << ", not on xterm's " << managed;
    return ::testing::AssertionSuccess();
}

TEST_F(X11InputTest, TextArrivesExactlyInXterm) {
    testsupport::TempDir dir;
    XtermReader xterm(dir.path());
    ASSERT_TRUE(in_front(xterm));
    const auto map_before = key_map();
    for (const auto& [name, text] : typing_table()) {
        SCOPED_TRACE(name);
        const auto events = typing_events(text);
        EXPECT_EQ(input_->send_input(events), events.size());
        EXPECT_EQ(xterm.read(text.size()), text);
    }
    input_.reset();
    EXPECT_TRUE(wait_key_map(map_before));
    session_->screenshot(screenshot_path("xterm"));
}

// Long words with accents, CJK and an emoji, as a dictation types them.
const std::string kAccentedWords = "Cr\u00e8me br\u00fbl\u00e9e, na\u00efve caf\u00e9 \u65e5\u672c \U0001F600";

// Types the words while the process is stopped (as a loaded machine stops it) and lets it go on
// once the typing has given its keycodes back or said that it keeps them; answers whether they
// were given back before it went on.
bool typed_while_stopped(Input& input, pid_t pid, const std::vector<KeySym>& map_before) {
    testsupport::LogCapture log;
    const auto events = typing_events(kAccentedWords);
    EXPECT_EQ(kill(pid, SIGSTOP), 0);
    EXPECT_EQ(input.send_input(events), events.size());
    bool given_back = false;
    EXPECT_TRUE(testsupport::eventually(
        [&] { return log.mentions("scratch keycode(s) stay mapped") || (given_back = key_map() == map_before); }, 20s));
    EXPECT_EQ(kill(pid, SIGCONT), 0);
    return given_back;
}

// The server's focus on PointerRoot, as it is once the focused window has closed and the window
// manager (stopped by the load) has not yet given it to another: the keys go to the window under
// the pointer, here `window`.
class PointerRootFocus {
public:
    explicit PointerRootFocus(std::uint64_t window) {
        auto& session = XSession::get();
        session.pause_window_manager(true);
        session.set_input_focus(PointerRoot);
        if (const auto at = session.geometry(window)) session.move_pointer({at->x + at->width / 2, at->y + at->height / 2});
    }
    ~PointerRootFocus() { XSession::get().pause_window_manager(false); }
    PointerRootFocus(const PointerRootFocus&) = delete;
    PointerRootFocus& operator=(const PointerRootFocus&) = delete;
};

// A freshly started terminal that is not reading while its keys arrive gets every character once it
// reads again: it cannot say when it has read them, so the scratch keycodes typed with them stay
// mapped, and go back when the typing facility ends. Whether it has the focus or, with the focus on
// PointerRoot, lies under the pointer.
TEST_F(X11InputTest, TextArrivesExactlyInAnXtermStoppedWhileItsKeysArrive) {
    for (const bool pointer_root : {false, true}) {
        SCOPED_TRACE(pointer_root ? "under the pointer" : "focused");
        testsupport::TempDir dir;
        XtermReader xterm(dir.path());
        std::uint64_t window = 0;
        ASSERT_TRUE(in_front(xterm, &window));
        std::optional<PointerRootFocus> focus;
        if (pointer_root) focus.emplace(window);
        const auto map_before = key_map();
        EXPECT_FALSE(typed_while_stopped(*input_, xterm.pid(), map_before))
            << "the scratch keycodes went back before the terminal read its keys";
        EXPECT_EQ(xterm.read(kAccentedWords.size()), kAccentedWords);
        input_ = make_x11_input();
        EXPECT_TRUE(wait_key_map(map_before));
        session_->screenshot(screenshot_path(pointer_root ? "xterm-stopped-under-pointer" : "xterm-stopped"));
    }
}

// The same for an application that takes pings but does not answer in time: it too reads the map
// at the keys it has not yet read.
TEST_F(X11InputTest, TextArrivesExactlyInAGtkEntryStoppedWhileItsKeysArrive) {
    EntryApp app;
    ASSERT_TRUE(app.ready());
    ASSERT_TRUE(session_->wait_managed(app.window()));
    ASSERT_TRUE(app.focus("plain"));
    ASSERT_TRUE(app.set("plain", ""));
    const auto map_before = key_map();
    EXPECT_FALSE(typed_while_stopped(*input_, app.pid(), map_before))
        << "the scratch keycodes went back before the entry read its keys";
    EXPECT_TRUE(app.wait_length("plain", code_points(kAccentedWords)));
    EXPECT_EQ(app.text("plain"), kAccentedWords);
    input_.reset();
    EXPECT_TRUE(wait_key_map(map_before));
    session_->screenshot(screenshot_path("entry-stopped"));
}

}  // namespace
}  // namespace vexo::platform::linux_desktop
