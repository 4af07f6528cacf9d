/*
 * Holds the helpers that the desktop tests share on the test desktop. The test application is
 * driven over its standard input and output: one command per line goes in, and the code waits for
 * a reply line with a known prefix, with text carried as hex so it stays on one line. GTK's main
 * loop runs on a detached thread that is started once. ForeignOwner opens its own X connection and
 * takes CLIPBOARD with a 1×1 window; a thread of its own then serves SelectionRequest events until
 * the destructor wakes it through an eventfd. Other programs' reads of the clipboard go through
 * xclip in a shell, or through a fresh X connection that converts the selection into a property
 * and waits up to 20 seconds.
 */
#include "desktop_support/desktop_fixture.hpp"

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "support/test_paths.hpp"

namespace vexo::desktoptest {
namespace {

// Two lowercase digits per byte, high nibble first: "Hi" (0x48 0x69) becomes "4869".
std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

// Reads pairs of digits, so a trailing odd digit is ignored: "4869f" still gives "Hi".
std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

// --- the test application ------------------------------------------------------------------

std::unique_ptr<EntryApp> EntryApp::start(bool accessible, const std::string& title) {
    auto& session = gtktest::XSession::get();
    std::unique_ptr<EntryApp> app(new EntryApp());
    const std::string program = (testsupport::build_dir() / "tests" / "vexo-entry-app").string();
    app->child_ = gtktest::XSession::spawn_child({program, "--title", title},
                                                 accessible ? std::vector<std::string>{"NO_AT_BRIDGE"}
                                                            : std::vector<std::string>{});
    // The application announces itself with "ready <window id>"; the first 6 characters are "ready
    // " and the rest is parsed as a decimal number.
    auto ready = app->wait_line("ready ");
    if (!ready) return nullptr;
    app->window_ = std::stoull(ready->substr(6));
    // On failure the returned null destroys `app`, whose destructor still sends quit and ends the
    // child.
    if (!session.wait_managed(app->window_)) return nullptr;
    return app;
}

EntryApp::~EntryApp() {
    // Asks the application to quit before its process is ended.
    send("quit");
    gtktest::XSession::end_child(child_);
}

bool EntryApp::send(const std::string& line) {
    const std::string text = line + "\n";
    // A short write counts as failure, so a command is never half sent without notice.
    return write(child_.in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// `pending_` keeps bytes read past the last newline between calls, so a reply that arrived along
// with an earlier one is not lost.
std::optional<std::string> EntryApp::wait_line(const std::string& prefix, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        while (true) {
            const auto end = pending_.find('\n');
            if (end == std::string::npos) break;
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            // A starts-with test: the prefix must sit at position 0.
            if (line.rfind(prefix, 0) == 0) return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // The deadline is checked only after the lines already buffered are exhausted.
        if (left.count() <= 0) return std::nullopt;
        pollfd p{child_.out, POLLIN, 0};
        // A timeout or an interrupted poll loops back to the deadline check.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t got = read(child_.out, buffer, sizeof buffer);
        // End of file means the application closed its output, so no reply can come.
        if (got <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

bool EntryApp::focus(const std::string& field) {
    // Short-circuits in order: no wait happens if the send fails, and the window is checked only
    // after the field reports focus.
    return send("focus " + field) && wait_line("focused " + field) && gtktest::XSession::get().wait_active(window_);
}

std::optional<std::string> EntryApp::text(const std::string& field) {
    if (!send("text " + field)) return std::nullopt;
    auto line = wait_line("text " + field);
    if (!line) return std::nullopt;
    // The reply is "text FIELD HEX": "text " plus the field plus a space is 6 + field.size()
    // characters. For field "a" and line "text a 4869", the hex is "4869". A line with nothing
    // after it gives an empty string.
    const auto hex = line->size() > 6 + field.size() ? line->substr(6 + field.size()) : std::string();
    return from_hex(hex);
}

bool EntryApp::set_text(const std::string& field, const std::string& text) {
    // Sends without waiting for any reply.
    return send("set " + field + " " + to_hex(text));
}

bool EntryApp::copy(const std::string& text) { return send("copy " + to_hex(text)) && wait_line("copied"); }

bool EntryApp::wait_changed(const std::string& field, std::size_t length) {
    return wait_line("changed " + field + " " + std::to_string(length)).has_value();
}

// --- GTK's loop ------------------------------------------------------------------------------

void ensure_gtk_loop() {
    static std::once_flag once;
    // The promise lives on this lambda's stack; ready.wait() keeps it alive until the thread has
    // set it, and it also makes gtk_init finish before any caller uses GTK.
    std::call_once(once, [] {
        // Brings the test session up before gtk_init connects to a display.
        gtktest::XSession::get();
        std::promise<void> started;
        auto ready = started.get_future();
        std::thread([&started] {
            gtk_init(nullptr, nullptr);
            started.set_value();
            // gtk_main never returns here, so the detached thread runs for the rest of the
            // process.
            gtk_main();
        }).detach();
        ready.wait();
    });
}

// --- another program's clipboard -------------------------------------------------------------

Bytes short_items(const std::vector<short>& items) {
    // Copies the items' in-memory bytes in the machine's byte order. Each 16-bit item takes
    // sizeof(short) bytes, as Xlib wants for format 16.
    const auto* raw = reinterpret_cast<const std::uint8_t*>(items.data());
    return Bytes(raw, raw + items.size() * sizeof(short));
}

// Format-32 items are longs in Xlib, so on 64-bit Linux each item takes 8 bytes.
Bytes long_items(const std::vector<long>& items) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(items.data());
    return Bytes(raw, raw + items.size() * sizeof(long));
}

namespace {

Display* own_display() {
    // Opened lazily on first use and kept open for the whole process.
    static Display* display = [] {
        gtktest::XSession::get();
        return XOpenDisplay(nullptr);
    }();
    return display;
}

// Serialises the calls on the shared display, since Xlib calls on one Display from several threads
// need outside locking.
std::mutex& own_display_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

long atom_number(const std::string& name) {
    std::lock_guard guard(own_display_lock());
    // False makes the server create the atom if it is missing, so the number is always a usable
    // atom.
    return static_cast<long>(XInternAtom(own_display(), name.c_str(), False));
}

// Shared between the serving thread and the owner's methods; `owning`, `lock` and `lost` are the
// only parts that both of them touch after the start.
struct ForeignOwner::Impl {
    Display* display = nullptr;
    ::Window window = 0;
    std::map<std::string, TypedPart> targets;
    OwnerAnswers answers = OwnerAnswers::All;
    OwnerOnLoss on_loss = OwnerOnLoss::LetGo;
    // Read only when `answers` is ManyInvalidAtoms.
    std::size_t many_invalid_atoms = 0;
    // Written by the destructor to wake run's poll so that the thread returns.
    int wake = -1;
    // Atomic because owns() reads it without the lock. Writers still take the lock so that
    // wait_lost cannot miss the notification between its check and its wait.
    std::atomic<bool> owning{false};
    std::mutex lock;
    std::condition_variable lost;
    std::thread thread;

    // Answers TARGETS into `property` of `requestor` as `answers` says; the property answered in,
    // or None for a refusal.
    Atom list_targets(::Window requestor, Atom property) {
        switch (answers) {
        case OwnerAnswers::RefusesTheList:
            // serve then replies with property None, which a requestor takes as a refusal.
            return None;
        case OwnerAnswers::ListAsText: {
            // "TARGETS" first, then each target name, joined by newlines and set as UTF8_STRING in
            // 8-bit format.
            std::string names = "TARGETS";
            for (const auto& [t, part] : targets) names += "\n" + t;
            XChangeProperty(display, requestor, property, XInternAtom(display, "UTF8_STRING", False), 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(names.data()),
                            static_cast<int>(names.size()));
            return property;
        }
        case OwnerAnswers::ListInParts: {
            // An INCR type announces a transfer in parts of about this size; no part ever follows.
            long size = 4096;
            XChangeProperty(display, requestor, property, XInternAtom(display, "INCR", False), 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&size), 1);
            return property;
        }
        default:
            break;
        }
        // TARGETS first, then the targets in the std::map's sorted key order.
        std::vector<Atom> atoms{XInternAtom(display, "TARGETS", False)};
        for (const auto& [t, bytes] : targets) atoms.push_back(XInternAtom(display, t.c_str(), False));
        // Atoms no client interned: X answers BadAtom for their names.
        if (answers == OwnerAnswers::InvalidAtoms) atoms.insert(atoms.begin() + 1, {0x1ffffff0, 0x1ffffff1, 0});
        if (answers == OwnerAnswers::ManyInvalidAtoms)
            for (Atom a = 0; a < many_invalid_atoms; ++a) atoms.push_back(0x1f000000 + a);
        // Atom is an unsigned long, which is the item size that Xlib expects for format 32.
        XChangeProperty(display, requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        return property;
    }

    void serve(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        // A requestor that gives no property gets the reply stored under the target's own atom.
        const Atom property = request.property != None ? request.property : request.target;
        char* name = XGetAtomName(display, request.target);
        const std::string target = name ? name : "";
        if (name) XFree(name);
        // Returning here sends no SelectionNotify at all, so the requestor is left waiting.
        if (answers == OwnerAnswers::Nothing || (answers == OwnerAnswers::OnlyTheList && target != "TARGETS")) return;
        if (target == "TARGETS") {
            reply.property = list_targets(request.requestor, property);
        } else if (auto it = targets.find(target); it != targets.end()) {
            const TypedPart& part = it->second;
            // XChangeProperty counts items, not bytes: 16 bytes of format 32 on 64-bit Linux make
            // 2 items.
            const std::size_t item = part.format == 8 ? 1 : part.format == 16 ? sizeof(short) : sizeof(long);
            XChangeProperty(display, request.requestor, property, XInternAtom(display, part.type.c_str(), False),
                            part.format, PropModeReplace, part.items.data(), static_cast<int>(part.items.size() / item));
            reply.property = property;
        }
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
    }

    void run() {
        for (;;) {
            // Drains every queued event first, since events already read into Xlib's queue would
            // not wake the poll on the socket.
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                // Takes the selection straight back; `owning` stays true and wait_lost keeps
                // waiting.
                if (event.type == SelectionClear && on_loss == OwnerOnLoss::TakeBack) {
                    XSetSelectionOwner(display, event.xselectionclear.selection, window, CurrentTime);
                    XFlush(display);
                } else if (event.type == SelectionClear) {
                    std::lock_guard guard(lock);
                    owning = false;
                    lost.notify_all();
                }
                if (event.type == SelectionRequest) serve(event.xselectionrequest);
            }
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake, POLLIN, 0}};
            poll(fds, 2, -1);
            // Any activity on the eventfd ends the thread; traffic on the X socket loops back to
            // the drain.
            if (fds[1].revents) return;
        }
    }
};

std::unique_ptr<ForeignOwner> ForeignOwner::take_typed(std::map<std::string, TypedPart> targets) {
    gtktest::XSession::get();
    auto impl = std::make_unique<Impl>();
    // Uses its own connection so that only the serving thread uses it once it starts.
    impl->display = XOpenDisplay(nullptr);
    if (!impl->display) return nullptr;
    impl->targets = std::move(targets);
    return start(std::move(impl));
}

std::unique_ptr<ForeignOwner> ForeignOwner::take(std::map<std::string, Bytes> targets, OwnerAnswers answers,
                                                 OwnerOnLoss on_loss, std::size_t many_invalid_atoms) {
    gtktest::XSession::get();
    auto impl = std::make_unique<Impl>();
    impl->display = XOpenDisplay(nullptr);
    if (!impl->display) return nullptr;
    // Untyped bytes are served in 8-bit format with a type named like the target: "text/plain" is
    // served with type "text/plain".
    for (auto& [target, bytes] : targets) impl->targets[target] = TypedPart{target, 8, std::move(bytes)};
    impl->answers = answers;
    impl->on_loss = on_loss;
    impl->many_invalid_atoms = many_invalid_atoms;
    return start(std::move(impl));
}

std::unique_ptr<ForeignOwner> ForeignOwner::start(std::unique_ptr<Impl> impl) {
    // The owner is an unmapped 1×1 window, used only to hold the selection.
    impl->window = XCreateSimpleWindow(impl->display, DefaultRootWindow(impl->display), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(impl->display, "CLIPBOARD", False);
    XSetSelectionOwner(impl->display, clipboard, impl->window, CurrentTime);
    // XSync makes the server process the claim before ownership is checked.
    XSync(impl->display, False);
    // Null when the claim did not take, and in that case no thread was started.
    if (XGetSelectionOwner(impl->display, clipboard) != impl->window) return nullptr;
    impl->owning = true;
    impl->wake = eventfd(0, EFD_CLOEXEC);
    // The raw pointer stays valid after `impl` moves into the owner, because moving a unique_ptr
    // does not move the object; the destructor joins the thread before the Impl is freed.
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
    std::unique_ptr<ForeignOwner> owner(new ForeignOwner());
    owner->impl_ = std::move(impl);
    return owner;
}

ForeignOwner::~ForeignOwner() {
    const std::uint64_t one = 1;
    (void)!write(impl_->wake, &one, sizeof one);
    impl_->thread.join();
    close(impl_->wake);
    XDestroyWindow(impl_->display, impl_->window);
    XCloseDisplay(impl_->display);
}

bool ForeignOwner::owns() { return impl_->owning; }

bool ForeignOwner::wait_lost(std::chrono::seconds limit) {
    std::unique_lock guard(impl_->lock);
    // Returns false if the limit passes with the selection still owned.
    return impl_->lost.wait_for(guard, limit, [&] { return !impl_->owning; });
}

// --- reading the clipboard as another program --------------------------------------------------

namespace {

std::optional<Bytes> run_xclip(const std::string& target) {
    // xclip waits for the owner as long as it takes; the limit keeps a silent owner from holding
    // the test.
    const std::string command = "timeout 20 xclip -selection clipboard -o -t '" + target + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    Bytes out;
    unsigned char buffer[65536];
    std::size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.insert(out.end(), buffer, buffer + got);
    const int status = pclose(pipe);
    // A signal or any non-zero exit, such as xclip finding no owner or no such target, gives none.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::optional<Bytes> read_clipboard(const std::string& target) { return run_xclip(target); }

std::optional<TypedPart> read_typed(const std::string& target) {
    // Opens a new connection on each call, apart from the test's other connections.
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::nullopt;
    const ::Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    // The owner's answer arrives in this property on the reader's own window.
    const Atom property = XInternAtom(d, "VEXO_TEST_READ", False);
    XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, target.c_str(), False), property, window,
                      CurrentTime);
    XFlush(d);
    std::optional<TypedPart> part;
    // The owner's answer, as long as a reader waits for one.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (bool answered = false; !answered;) {
        while (!answered && XPending(d)) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type != SelectionNotify) continue;
            answered = true;
            // The owner refused, so `part` stays empty.
            if (event.xselection.property == None) break;
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            // Deleting the property as it is read leaves the window clean; `count` is in items,
            // not bytes.
            if (XGetWindowProperty(d, window, property, 0, 0x1000000, True, AnyPropertyType, &type, &format, &count,
                                   &after, &data) == Success && type != None) {
                // 32-bit items come back as longs, so the byte length is count × sizeof(long).
                const std::size_t item = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
                char* name = XGetAtomName(d, type);
                part = TypedPart{name ? name : "", format, Bytes(data, data + count * item)};
                if (name) XFree(name);
            }
            if (data) XFree(data);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // With no SelectionNotify within 20 seconds the result is none.
        if (answered || left.count() <= 0) break;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        // Only wakes the loop; XPending then reads whatever arrived.
        poll(&p, 1, static_cast<int>(left.count()));
    }
    XDestroyWindow(d, window);
    XCloseDisplay(d);
    return part;
}

// A failed xclip and an empty list both come back as an empty vector.
std::vector<std::string> clipboard_targets() {
    std::vector<std::string> names;
    auto bytes = run_xclip("TARGETS");
    if (!bytes) return names;
    std::string line;
    for (auto b : *bytes) {
        if (b == '\n') {
            if (!line.empty()) names.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(b);
        }
    }
    if (!line.empty()) names.push_back(line);
    return names;
}

Bytes sample_png(int width, int height) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    // Four bytes per pixel (RGBA); rows are addressed by the rowstride, which may exceed width ×
    // 4.
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            guchar* p = pixels + y * stride + x * 4;
            // The casts wrap modulo 256: x = 40, y = 0 gives red 280 − 256 = 24.
            p[0] = static_cast<guchar>(x * 7 + y);
            p[1] = static_cast<guchar>(y * 3);
            p[2] = static_cast<guchar>((x ^ y) * 5);
            // Alpha runs from 128 to 255, so the image is partly transparent: x = 130 gives 128 +
            // 2 = 130.
            p[3] = static_cast<guchar>(128 + (x % 128));
        }
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    Bytes out(reinterpret_cast<std::uint8_t*>(buffer), reinterpret_cast<std::uint8_t*>(buffer) + size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return out;
}

void screenshot(const std::string& name) {
    // Shots go to the build folder's screenshots directory as desktop-NAME.png.
    const auto folder = testsupport::build_dir() / "screenshots";
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(gtktest::XSession::get().screenshot(folder / ("desktop-" + name + ".png")));
}

}  // namespace vexo::desktoptest
