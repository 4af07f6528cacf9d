#include "platform/linux/selection_clipboard.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "base/utf16.hpp"
#include "platform/selection_targets.hpp"

namespace vexo::platform::linux_desktop {
namespace {

constexpr std::string_view kHtmlFormatName = "HTML Format";
constexpr std::string_view kMonitorMark = "ExcludeClipboardContentFromMonitorProcessing";
constexpr std::string_view kHistoryMark = "CanIncludeInClipboardHistory";
constexpr std::string_view kCloudMark = "CanUploadToCloudClipboard";
constexpr const char* kPasswordHint = "x-kde-passwordManagerHint";
// How long a closure waits for the thread that runs GTK's loop before it is given up.
constexpr auto kGtkPatience = std::chrono::seconds(5);

// What one served target hands out.
struct Served {
    enum class Kind { Bytes, Text, HtmlFragment, PasswordHint } kind = Kind::Bytes;
    std::string target;
    ClipFormat format = 0;
};

// A request answered on GTK's thread and waited for on the caller's.
template <typename T>
struct Pending {
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;
    T value{};
    void finish(T v) {
        std::lock_guard guard(lock);
        value = std::move(v);
        done = true;
        done_cv.notify_all();
    }
    // False when it did not finish in time. On GTK's own thread the loop is turned meanwhile.
    bool wait(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        if (g_main_context_is_owner(g_main_context_default())) {
            for (;;) {
                {
                    std::lock_guard guard(lock);
                    if (done) return true;
                }
                if (std::chrono::steady_clock::now() >= until) return false;
                g_main_context_iteration(nullptr, FALSE);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        std::unique_lock guard(lock);
        return done_cv.wait_until(guard, until, [&] { return done; });
    }
};

// Runs `work` on the thread that runs GTK's loop (at once when that is the calling thread) and
// waits for it; false when that thread did not come to it in time.
bool on_gtk_thread(std::function<void()> work) {
    auto pending = std::make_shared<Pending<bool>>();
    struct Call {
        std::function<void()> work;
        std::shared_ptr<Pending<bool>> pending;
    };
    auto* call = new Call{std::move(work), pending};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            c->work();
            c->pending->finish(true);
            return G_SOURCE_REMOVE;
        },
        call, [](gpointer data) { delete static_cast<Call*>(data); });
    return pending->wait(std::chrono::duration_cast<std::chrono::milliseconds>(kGtkPatience));
}

GtkClipboard* the_clipboard() { return gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD); }

std::string utf8_of_utf16le(const std::vector<std::uint8_t>& bytes) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (unit == 0) break;
        units.push_back(unit);
    }
    return utf16_to_utf8(units);
}

// The fragment of HTML Format data (between StartFragment and EndFragment); the whole data when
// its header cannot be read.
std::string html_fragment(const std::vector<std::uint8_t>& bytes) {
    std::string data(bytes.begin(), bytes.end());
    if (auto nul = data.find('\0'); nul != std::string::npos) data.resize(nul);
    auto number = [&](std::string_view key) -> std::optional<std::size_t> {
        auto at = data.find(key);
        if (at == std::string::npos) return std::nullopt;
        return static_cast<std::size_t>(std::strtoull(data.c_str() + at + key.size(), nullptr, 10));
    };
    auto start = number("StartFragment:"), end = number("EndFragment:");
    if (!start || !end || *start > *end || *end > data.size()) return data;
    return data.substr(*start, *end - *start);
}

}  // namespace

struct SelectionClipboard::State {
    // Messages to the owner window from GTK's thread and from the give-up of the selection: the
    // host is not left while one is under way, and none starts once it is going away.
    int sends_in_flight = 0;
    bool closing = false;
    std::condition_variable sends_done;
    // Sends a message to one of the host's windows unless the clipboard is going away.
    void send(WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam = 0) {
        {
            std::lock_guard guard(lock);
            if (closing) return;
            ++sends_in_flight;
        }
        host->send_message(window, message, wparam, lparam);
        std::lock_guard guard(lock);
        --sends_in_flight;
        sends_done.notify_all();
    }

    struct Entry {
        ClipFormat format = 0;
        std::optional<std::vector<std::uint8_t>> data;  // none: promised, not rendered yet
        // Set without data by its owner: every program that asks for it has the owner render it
        // again, so the owner hears of each read (X asks the owner each time, unlike a stored
        // clipboard).
        bool promised = false;
    };

    std::mutex lock;
    MessageWindows* host = nullptr;

    // The clipboard as the program's threads see it.
    std::optional<ThreadId> open_thread;
    WindowHandle open_window = 0;
    WindowHandle owner = 0;
    std::vector<Entry> entries;
    bool changed = false;
    bool emptied = false;  // in the current opening: the view is ours, not another program's
    int rendering = 0;     // render requests under way: set_data is allowed meanwhile

    // The selection as this process holds it.
    bool serving = false;
    // The requests for it are watched on GTK's thread (GTK answers the list of targets itself):
    // the owner window hears of each, and a render learns who asked (the requestor window).
    std::weak_ptr<State>* watch = nullptr;
    unsigned long asking = 0;
    std::uint64_t generation = 0;
    std::vector<Served> served;
    // The X window GTK holds the selection with, as the X server named it when it was taken.
    ::Window owner_xid = 0;
    // An owner window that lost the clipboard and has not heard yet, and the tellings under way.
    WindowHandle untold_owner = 0;
    int telling = 0;
    // Times the selection went to another program, and that count when the current opening began;
    // none for an owner window's opening, which takes the clipboard whoever holds it.
    std::uint64_t losses = 0;
    std::optional<std::uint64_t> losses_at_open;

    // Another program's clipboard, read for the current opening.
    bool foreign_loaded = false;
    bool owner_silent = false;  // it did not answer once: not asked again in this opening
    std::vector<ClipFormat> foreign_formats;

    // The program's own format names, and apart from them the targets read from other programs:
    // a target that happens to carry a Windows format's name ("HTML Format", a privacy mark) is
    // another program's data and comes back under that name, never as the program's own format.
    std::map<std::string, ClipFormat, std::less<>> registered;
    std::map<std::string, ClipFormat, std::less<>> foreign_registered;
    std::map<ClipFormat, std::string> names;
    ClipFormat next_format = kClipFirstRegistered;

    ClipFormat register_name(std::string_view name) { return register_in(registered, name); }
    ClipFormat register_foreign(std::string_view name) { return register_in(foreign_registered, name); }
    ClipFormat register_in(std::map<std::string, ClipFormat, std::less<>>& map, std::string_view name) {
        if (auto it = map.find(name); it != map.end()) return it->second;
        const ClipFormat id = next_format++;
        map.emplace(std::string(name), id);
        names[id] = std::string(name);
        return id;
    }
    bool own_format(ClipFormat format, std::string_view name) const {
        auto it = registered.find(name);
        return it != registered.end() && it->second == format;
    }
    std::string name_of(ClipFormat format) const {
        auto it = names.find(format);
        return it == names.end() ? std::string() : it->second;
    }
    bool local_view() const { return serving || emptied; }
    const Entry* entry(ClipFormat format) const {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.format == format; });
        return it == entries.end() ? nullptr : &*it;
    }

    // What the selection offers for the current entries; explicit targets (a given-back clipboard's)
    // come before the ones derived from the program's own formats.
    std::vector<Served> served_targets() {
        std::vector<Served> out;
        std::set<std::string> seen;
        auto add = [&](Served s) {
            if (!selection_meta_target(s.target) && seen.insert(s.target).second) out.push_back(std::move(s));
        };
        auto own = [&](ClipFormat format, std::string_view name) { return own_format(format, name); };
        bool own_words = false;
        for (const auto& e : entries) {
            const std::string name = name_of(e.format);
            own_words = own_words || e.format == kClipUnicodeText;
            if (e.format >= kClipFirstRegistered && !own(e.format, kHtmlFormatName) && !own(e.format, kMonitorMark) &&
                !own(e.format, kHistoryMark) && !own(e.format, kCloudMark))
                add({Served::Kind::Bytes, name, e.format});
        }
        for (const auto& e : entries) {
            if (e.format == kClipUnicodeText) {
                for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8", "TEXT", "STRING", "text/plain"})
                    add({Served::Kind::Text, t, e.format});
            } else if (own(e.format, kHtmlFormatName)) {
                add({Served::Kind::HtmlFragment, "text/html", e.format});
            } else if (own(e.format, kMonitorMark) && own_words) {
                // The program's words only: a person's clipboard given back stays as they made it.
                add({Served::Kind::PasswordHint, kPasswordHint, e.format});
            }
        }
        return out;
    }
};

namespace {

struct Token {
    std::shared_ptr<SelectionClipboard::State> state;
    std::uint64_t generation = 0;
};

// With the state's lock held: the clipboard is another program's now. Answers the window that
// owned it.
WindowHandle mark_lost(SelectionClipboard::State& state) {
    state.serving = false;
    state.served.clear();
    state.entries.clear();
    ++state.losses;
    return std::exchange(state.owner, 0);
}

// The owner window that lost the clipboard hears of it as WM_DESTROYCLIPBOARD, once: from whichever
// thread comes first, a thread of its own or the next opening, which waits until it has been
// heard (on Windows the owner hears before the other program's copy is done).
void tell_owner_lost(const std::shared_ptr<SelectionClipboard::State>& state) {
    WindowHandle previous;
    {
        std::unique_lock guard(state->lock);
        previous = std::exchange(state->untold_owner, 0);
        if (!previous) {
            state->sends_done.wait(guard, [&] { return state->telling == 0 || state->closing; });
            return;
        }
        ++state->telling;
    }
    state->send(previous, kMsgDestroyClipboard, 0);
    std::lock_guard guard(state->lock);
    --state->telling;
    state->sends_done.notify_all();
}

// Sent from a thread of its own: GTK's thread must not wait for the owner's, which may itself be
// waiting for GTK's.
void tell_owner_lost_later(const std::shared_ptr<SelectionClipboard::State>& state, WindowHandle previous) {
    if (!previous) return;
    {
        std::lock_guard guard(state->lock);
        state->untold_owner = previous;
    }
    std::thread([state] { tell_owner_lost(state); }).detach();
}

// Another program took the selection, as GTK's loop reads it.
void lost_selection(const std::shared_ptr<SelectionClipboard::State>& state, std::uint64_t generation) {
    WindowHandle previous = 0;
    {
        std::lock_guard guard(state->lock);
        if (generation != state->generation) return;  // replaced by our own newer content
        previous = mark_lost(*state);
    }
    tell_owner_lost_later(state, previous);
}

// The X window that holds the clipboard, as the X server says (on GTK's thread); none off X11.
std::optional<::Window> clipboard_owner_xid() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
    return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), gdk_x11_get_xatom_by_name_for_display(display, "CLIPBOARD"));
}

// Whether the X server names the window we took the clipboard with as its owner (on GTK's
// thread). GTK itself hears that another program took it only once its loop reads the event,
// which on a busy machine comes seconds late. Off X11 GTK's word is all there is.
bool selection_is_ours(SelectionClipboard::State& state) {
    const auto owner = clipboard_owner_xid();
    if (!owner) return true;
    std::lock_guard guard(state.lock);
    return *owner != None && *owner == state.owner_xid;
}

// A copy another program made that GTK's loop has not read yet is taken as read now (on GTK's
// thread): what we held is gone, and the event read later changes nothing.
void notice_loss(const std::shared_ptr<SelectionClipboard::State>& state) {
    {
        std::lock_guard guard(state->lock);
        if (!state->serving) return;
    }
    if (selection_is_ours(*state)) return;
    WindowHandle previous = 0;
    {
        std::lock_guard guard(state->lock);
        if (!state->serving) return;
        previous = mark_lost(*state);
        ++state->generation;
    }
    tell_owner_lost_later(state, previous);
}

// On GTK's thread, before GTK answers a request for the clipboard: the owner window hears that
// someone asked (an application pasting asks for the list of targets and the text again and again,
// and is not done until it stops asking).
GdkFilterReturn watch_requests(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    const auto* event = static_cast<const XEvent*>(xevent);
    if (event->type != SelectionRequest) return GDK_FILTER_CONTINUE;
    const auto state = static_cast<std::weak_ptr<SelectionClipboard::State>*>(data)->lock();
    if (!state) return GDK_FILTER_CONTINUE;
    const XSelectionRequestEvent& request = event->xselectionrequest;
    std::lock_guard guard(state->lock);
    state->asking = 0;
    if (request.selection != gdk_x11_atom_to_xatom(GDK_SELECTION_CLIPBOARD) || state->closing || !state->serving ||
        state->owner == 0 || request.requestor == 0)
        return GDK_FILTER_CONTINUE;
    state->asking = request.requestor;
    state->host->post_message(state->owner, kMsgClipboardAsked, request.requestor, 0);
    return GDK_FILTER_CONTINUE;
}

void serve(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user_data) {
    auto* token = static_cast<Token*>(user_data);
    auto& state = *token->state;
    Served served;
    std::optional<std::vector<std::uint8_t>> bytes;
    WindowHandle owner = 0;
    unsigned long asker = 0;
    {
        std::lock_guard guard(state.lock);
        if (token->generation != state.generation || info >= state.served.size()) return;
        served = state.served[info];
        asker = state.asking;
        if (const auto* e = state.entry(served.format)) {
            bytes = e->data;
            owner = e->promised ? state.owner : 0;
        }
    }
    if (owner) {
        // A promise: the owner window renders it now, as a program asks for it.
        {
            std::lock_guard guard(state.lock);
            ++state.rendering;
        }
        state.send(owner, kMsgRenderFormat, served.format, static_cast<std::intptr_t>(asker));
        std::lock_guard guard(state.lock);
        --state.rendering;
        if (token->generation != state.generation) return;
        if (const auto* e = state.entry(served.format)) bytes = e->data;
    }
    if (!bytes) return;  // refused: the requester hears that the target has no content
    switch (served.kind) {
    case Served::Kind::Text: {
        const std::string text = utf8_of_utf16le(*bytes);
        gtk_selection_data_set_text(data, text.data(), static_cast<gint>(text.size()));
        break;
    }
    case Served::Kind::HtmlFragment: {
        const std::string fragment = html_fragment(*bytes);
        gtk_selection_data_set(data, gdk_atom_intern("text/html", FALSE), 8,
                               reinterpret_cast<const guchar*>(fragment.data()), static_cast<gint>(fragment.size()));
        break;
    }
    case Served::Kind::PasswordHint:
        gtk_selection_data_set(data, gdk_atom_intern(kPasswordHint, FALSE), 8,
                               reinterpret_cast<const guchar*>("secret"), 6);
        break;
    case Served::Kind::Bytes:
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, bytes->data(),
                               static_cast<gint>(bytes->size()));
        break;
    }
}

void cleared(GtkClipboard*, gpointer user_data) {
    auto* token = static_cast<Token*>(user_data);
    lost_selection(token->state, token->generation);
    delete token;
}

// Takes the selection for the current entries (on GTK's thread). With no entries the selection is
// let go, when it is still ours. Unless another program copied since `losses_at_open` (while the
// clipboard was open here; on Windows its copy would wait for the close and come after), or copies
// as it is taken: then its copy stays and ours goes to no one; false.
bool publish(const std::shared_ptr<SelectionClipboard::State>& state, std::optional<std::uint64_t> losses_at_open) {
    if (losses_at_open) notice_loss(state);
    std::vector<Served> served;
    std::uint64_t generation;
    {
        std::lock_guard guard(state->lock);
        if (losses_at_open && state->losses != *losses_at_open) {
            state->entries.clear();
            return false;
        }
        if (!state->watch) {
            state->watch = new std::weak_ptr<SelectionClipboard::State>(state);
            gdk_window_add_filter(nullptr, watch_requests, state->watch);
        }
        served = state->served_targets();
        generation = ++state->generation;
        state->served = served;
        state->serving = !served.empty();
    }
    GtkClipboard* clipboard = the_clipboard();
    if (served.empty()) {
        // GTK's own word that it holds the selection may be out of date.
        if (selection_is_ours(*state)) gtk_clipboard_clear(clipboard);
        return true;
    }
    std::vector<GtkTargetEntry> targets;
    for (std::size_t i = 0; i < served.size(); ++i)
        targets.push_back({const_cast<gchar*>(served[i].target.c_str()), 0, static_cast<guint>(i)});
    auto* token = new Token{state, generation};
    if (!gtk_clipboard_set_with_data(clipboard, targets.data(), static_cast<guint>(targets.size()), serve, cleared,
                                     token)) {
        // Another program took the selection between our taking it and the X server naming its
        // owner (a clipboard keeper that takes it back does so on a busy machine): its copy came
        // last, and ours is lost as if it had copied a moment later.
        delete token;
        WindowHandle previous = 0;
        {
            std::lock_guard guard(state->lock);
            if (state->generation == generation) previous = mark_lost(*state);
        }
        tell_owner_lost_later(state, previous);
        log_line("clipboard", "another program took the clipboard as it was being taken");
        return false;
    }
    if (auto owner = clipboard_owner_xid()) {
        std::lock_guard guard(state->lock);
        state->owner_xid = *owner;
    }
    return true;
}

}  // namespace

SelectionClipboard::SelectionClipboard() : state_(std::make_shared<State>()) { state_->host = &host_; }

SelectionClipboard::~SelectionClipboard() {
    // The owner window goes while the clipboard it writes to is still here.
    end_owner_window();
    std::unique_lock guard(state_->lock);
    state_->closing = true;
    // What GTK still holds of ours serves nothing from now on.
    ++state_->generation;
    state_->sends_done.wait(guard, [&] { return state_->sends_in_flight == 0; });
    // The watch goes on GTK's thread whenever it turns next; never waited for, as its loop may have
    // ended (the watch, unable to reach this clipboard, passes every request on meanwhile).
    if (auto* watch = std::exchange(state_->watch, nullptr)) {
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                gdk_window_remove_filter(nullptr, watch_requests, data);
                return G_SOURCE_REMOVE;
            },
            watch, [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
    }
}

bool SelectionClipboard::destroy_window(WindowHandle window) {
    bool owning;
    {
        std::lock_guard guard(state_->lock);
        owning = state_->owner == window;
    }
    // The owner going away gets one chance to turn its promises into data.
    if (owning) {
        host_.send_message(window, kMsgRenderAllFormats, 0, 0);
        bool republish = false;
        std::uint64_t losses = 0;
        {
            std::lock_guard guard(state_->lock);
            if (state_->owner == window) {
                state_->owner = 0;
                std::erase_if(state_->entries, [](const auto& e) { return !e.data; });
                republish = state_->serving;
                losses = state_->losses;
            }
        }
        if (republish) on_gtk_thread([state = state_, losses] { publish(state, losses); });
    }
    return host_.destroy_window(window);
}

bool SelectionClipboard::open(WindowHandle window) {
    const ThreadId me = host_.current_thread_id();
    bool check_owner;
    {
        std::lock_guard guard(state_->lock);
        if (state_->open_thread && *state_->open_thread != me) return false;
        state_->open_thread = me;
        state_->open_window = window;
        state_->emptied = false;
        state_->foreign_loaded = false;
        state_->owner_silent = false;
        state_->foreign_formats.clear();
        // The owner window opens to put its words on the clipboard whoever holds it.
        check_owner = window == 0 && state_->serving;
    }
    // A copy another program made shows at once, as it does on Windows, not once GTK's loop has
    // read of it: the clipboard given back after a paste must not replace the person's new copy.
    if (check_owner) on_gtk_thread([state = state_] { notice_loss(state); });
    if (window == 0) tell_owner_lost(state_);
    std::lock_guard guard(state_->lock);
    state_->losses_at_open = window == 0 ? std::optional(state_->losses) : std::nullopt;
    return true;
}

bool SelectionClipboard::close() {
    const ThreadId me = host_.current_thread_id();
    bool changed;
    std::optional<std::uint64_t> losses_at_open;
    {
        std::lock_guard guard(state_->lock);
        if (state_->open_thread != me) return false;
        changed = std::exchange(state_->changed, false);
        losses_at_open = state_->losses_at_open;
    }
    // Published before the clipboard is let go, so whoever opens it next sees the new content.
    auto published = std::make_shared<std::atomic<bool>>(true);
    if (changed && !on_gtk_thread([state = state_, losses_at_open, published] {
            published->store(publish(state, losses_at_open));
        }))
        log_line("clipboard", "GTK's loop did not take the clipboard in time");
    std::lock_guard guard(state_->lock);
    state_->open_thread.reset();
    state_->open_window = 0;
    return published->load();
}

bool SelectionClipboard::empty() {
    const ThreadId me = host_.current_thread_id();
    WindowHandle previous;
    {
        std::lock_guard guard(state_->lock);
        if (state_->open_thread != me) return false;
        previous = state_->owner;
        state_->entries.clear();
        state_->owner = state_->open_window;
        state_->changed = true;
        state_->emptied = true;
    }
    // Sent even when the previous owner is the new one; it blocks until that owner answers.
    if (previous != 0) host_.send_message(previous, kMsgDestroyClipboard, 0, 0);
    return true;
}

void SelectionClipboard::load_foreign() {
    {
        std::lock_guard guard(state_->lock);
        if (state_->foreign_loaded || state_->local_view()) return;
        state_->foreign_loaded = true;
    }
    // One entry per listed atom; none for an atom the server has no name for (GDK makes it NONE).
    using Atoms = std::vector<std::optional<std::string>>;
    auto pending = std::make_shared<Pending<Atoms>>();
    on_gtk_thread([pending] {
        gtk_clipboard_request_targets(
            the_clipboard(),
            [](GtkClipboard*, GdkAtom* atoms, gint count, gpointer data) {
                auto* p = static_cast<std::shared_ptr<Pending<Atoms>>*>(data);
                Atoms names;
                for (gint i = 0; atoms && i < count; ++i) {
                    if (atoms[i] == GDK_NONE) {
                        names.emplace_back();
                        continue;
                    }
                    gchar* name = gdk_atom_name(atoms[i]);
                    names.push_back(name ? std::optional<std::string>(name) : std::nullopt);
                    g_free(name);
                }
                (*p)->finish(std::move(names));
                delete p;
            },
            new std::shared_ptr<Pending<Atoms>>(pending));
    });
    const bool answered = pending->wait(kOwnerPatience);
    std::lock_guard guard(state_->lock);
    if (!answered) {
        state_->owner_silent = true;
        log_line("clipboard", "the clipboard's owner did not list its content within " +
                                  std::to_string(kOwnerPatience.count()) + " ms: its clipboard cannot be saved");
        return;
    }
    std::lock_guard value_guard(pending->lock);
    const OwnerTargets listed = read_owner_targets(pending->value);
    if (listed.nonsense()) {
        // Whatever else it would hand over cannot be trusted to be the person's clipboard.
        state_->owner_silent = true;
        log_line("clipboard", "the clipboard's owner listed atoms that do not exist (" + std::to_string(listed.invalid) +
                                  " of " + std::to_string(pending->value.size()) + "): its clipboard is not saved");
        return;
    }
    for (const auto& name : listed.targets) state_->foreign_formats.push_back(state_->register_foreign(name));
}

std::optional<std::vector<std::uint8_t>> SelectionClipboard::foreign_bytes(ClipFormat format) {
    std::string target;
    {
        std::lock_guard guard(state_->lock);
        if (state_->owner_silent) return std::nullopt;
        if (std::find(state_->foreign_formats.begin(), state_->foreign_formats.end(), format) ==
            state_->foreign_formats.end())
            return std::nullopt;
        target = state_->name_of(format);
    }
    using Bytes = std::optional<std::vector<std::uint8_t>>;
    auto pending = std::make_shared<Pending<Bytes>>();
    on_gtk_thread([pending, target] {
        gtk_clipboard_request_contents(
            the_clipboard(), gdk_atom_intern(target.c_str(), FALSE),
            [](GtkClipboard*, GtkSelectionData* data, gpointer user) {
                auto* p = static_cast<std::shared_ptr<Pending<Bytes>>*>(user);
                Bytes bytes;
                if (data && gtk_selection_data_get_length(data) >= 0) {
                    const guchar* raw = gtk_selection_data_get_data(data);
                    const gint length = gtk_selection_data_get_length(data);
                    bytes.emplace(raw, raw + length);
                }
                (*p)->finish(std::move(bytes));
                delete p;
            },
            new std::shared_ptr<Pending<Bytes>>(pending));
    });
    if (pending->wait(kOwnerPatience)) {
        std::lock_guard guard(pending->lock);
        return pending->value;
    }
    std::lock_guard guard(state_->lock);
    state_->owner_silent = true;
    log_line("clipboard", "the clipboard's owner did not hand over " + target + " within " +
                              std::to_string(kOwnerPatience.count()) + " ms: that part of its clipboard is not saved");
    return std::nullopt;
}

ClipFormat SelectionClipboard::enum_formats(ClipFormat after) {
    {
        std::lock_guard guard(state_->lock);
        if (state_->open_thread != host_.current_thread_id()) return 0;
    }
    load_foreign();
    std::lock_guard guard(state_->lock);
    std::vector<ClipFormat> formats;
    if (state_->local_view()) {
        for (const auto& e : state_->entries) formats.push_back(e.format);
    } else {
        formats = state_->foreign_formats;
    }
    if (after == 0) return formats.empty() ? 0 : formats.front();
    auto it = std::find(formats.begin(), formats.end(), after);
    if (it == formats.end() || ++it == formats.end()) return 0;
    return *it;
}

std::optional<std::vector<std::uint8_t>> SelectionClipboard::render(WindowHandle owner, ClipFormat format) {
    {
        std::lock_guard guard(state_->lock);
        ++state_->rendering;
    }
    host_.send_message(owner, kMsgRenderFormat, format, 0);
    std::lock_guard guard(state_->lock);
    --state_->rendering;
    const auto* e = state_->entry(format);
    return e ? e->data : std::nullopt;
}

std::optional<std::vector<std::uint8_t>> SelectionClipboard::get_data(ClipFormat format) {
    WindowHandle owner = 0;
    bool local;
    {
        std::lock_guard guard(state_->lock);
        if (state_->open_thread != host_.current_thread_id()) return std::nullopt;
        local = state_->local_view();
        if (local) {
            const auto* e = state_->entry(format);
            if (!e) return std::nullopt;
            if (e->data) return e->data;
            owner = state_->owner;
        }
    }
    if (!local) {
        load_foreign();
        return foreign_bytes(format);
    }
    if (owner == 0) return std::nullopt;
    return render(owner, format);
}

std::uint32_t SelectionClipboard::set_data(ClipFormat format, std::optional<std::vector<std::uint8_t>> data) {
    const ThreadId me = host_.current_thread_id();
    std::lock_guard guard(state_->lock);
    const bool opened = state_->open_thread == me;
    if (!opened && state_->rendering == 0) return kErrorClipboardNotOpen;
    // Only a window that owns the clipboard can promise a format.
    if (!data && state_->owner == 0) return kErrorClipboardNotOpen;
    if (opened && !state_->local_view()) {
        // Set over another program's clipboard without emptying it: ours from now on.
        state_->emptied = true;
    }
    // A render keeps the format a promise; the opener setting it decides afresh.
    const bool promise = opened ? !data.has_value() : false;
    auto it = std::find_if(state_->entries.begin(), state_->entries.end(), [&](const auto& e) { return e.format == format; });
    if (it != state_->entries.end()) {
        it->data = std::move(data);
        if (opened) it->promised = promise;
    } else {
        state_->entries.push_back({format, std::move(data), promise});
    }
    if (opened) state_->changed = true;
    return 0;
}

WindowHandle SelectionClipboard::owner() {
    std::lock_guard guard(state_->lock);
    return state_->owner;
}

ClipFormat SelectionClipboard::register_format(std::u16string_view name) {
    if (name.empty()) return 0;
    std::lock_guard guard(state_->lock);
    return state_->register_name(utf16_to_utf8(name));
}

std::string SelectionClipboard::format_name(ClipFormat format) {
    std::lock_guard guard(state_->lock);
    return state_->name_of(format);
}

}  // namespace vexo::platform::linux_desktop
