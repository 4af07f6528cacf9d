#include "platform/linux/selection_clipboard.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <variant>

#include "base/log.hpp"
#include "platform/linux/x11_selection_list.hpp"
#include "platform/selection_targets.hpp"

namespace vexo::platform::linux_desktop {
namespace {

constexpr const char* kPasswordHint = "x-kde-passwordManagerHint";
constexpr const char* kTextTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8", "TEXT", "STRING", "text/plain"};
// Saved parts are numbered from here, well apart from the small numbers the program takes for
// platform formats it leaves out of a save.
constexpr std::uint32_t kFirstTargetNumber = 0x10000;
// How long a call waits for the thread that runs GTK's loop before it is given up.
constexpr auto kGtkPatience = std::chrono::seconds(5);
// How long a write waits for another of the program's writes under way.
constexpr auto kWritePatience = std::chrono::milliseconds(100);

// How a part of another program's clipboard came: its type (which need not be the target's name:
// INTEGER items, UTF8_STRING for TEXT) and its format (8, 16 or 32 bits an item).
struct Kind {
    std::string type;
    int format = 8;
    friend auto operator<=>(const Kind&, const Kind&) = default;
};

// One target the selection serves while it is ours.
struct Served {
    std::string target;
    std::string bytes;
    // Served as text (GTK converts it for STRING and TEXT); else as the bytes under the target.
    bool text = false;
    // A request for it is a read of the offered words.
    bool words = false;
    // The type and format it is served with; none: the target's own name, 8 bits an item.
    std::optional<Kind> kind;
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

// Whether work that is not done in time still runs once GTK's thread comes to it.
enum class Late { Runs, Dropped };

// Runs `work` on the thread that runs GTK's loop (at once when that is the calling thread) and
// waits for it; `work` is told whether the caller still waits (it may use what the caller holds
// only then). False when that thread did not come to it in time: then it either runs later or,
// when `late` drops it, never.
bool on_gtk_thread_told(std::function<void(bool in_time)> work, Late late) {
    struct Call {
        std::function<void(bool)> work;
        std::mutex lock;
        std::condition_variable done_cv;
        enum class Stage { Waiting, Running, Done, Dropped, Overdue } stage = Stage::Waiting;
    };
    auto call = std::make_shared<Call>();
    call->work = std::move(work);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto& c = **static_cast<std::shared_ptr<Call>*>(data);
            bool in_time;
            {
                std::lock_guard guard(c.lock);
                if (c.stage == Call::Stage::Dropped) return G_SOURCE_REMOVE;
                in_time = c.stage == Call::Stage::Waiting;
                c.stage = Call::Stage::Running;
            }
            c.work(in_time);
            std::lock_guard guard(c.lock);
            c.stage = Call::Stage::Done;
            c.done_cv.notify_all();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Call>(call), [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
    std::unique_lock guard(call->lock);
    if (call->done_cv.wait_for(guard, kGtkPatience, [&] { return call->stage == Call::Stage::Done; })) return true;
    if (call->stage == Call::Stage::Running) {
        // Begun: it finishes, and what it uses of the caller's stays until then.
        call->done_cv.wait(guard, [&] { return call->stage == Call::Stage::Done; });
        return true;
    }
    call->stage = late == Late::Dropped ? Call::Stage::Dropped : Call::Stage::Overdue;
    return false;
}

// The same for work that uses nothing of the caller's once it is late (or is dropped then).
bool on_gtk_thread(std::function<void()> work, Late late) {
    return on_gtk_thread_told([work = std::move(work)](bool) { work(); }, late);
}

GtkClipboard* the_clipboard() { return gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD); }

// The program's words as the selection serves them.
std::vector<Served> word_targets(const ClipWords& words) {
    std::vector<Served> out;
    for (const char* target : kTextTargets) out.push_back({target, words.text, true, true, std::nullopt});
    if (words.html_fragment) out.push_back({"text/html", *words.html_fragment, false, true, std::nullopt});
    out.push_back({kPasswordHint, "secret", false, false, std::nullopt});
    return out;
}

}  // namespace

struct SelectionClipboard::State {
    std::mutex lock;
    std::condition_variable calls_done;

    // Every target read has a number, the same for the same name come with the same type and
    // format. The bytes of a part are as GTK hands them over and takes them to serve: items of 16
    // and 32 bits as C's short and long, ATOM items as GDK's atoms.
    std::map<std::pair<std::string, Kind>, std::uint32_t> numbers;
    std::map<std::uint32_t, std::pair<std::string, Kind>> names;
    std::uint32_t number_of(const std::string& target, const Kind& kind) {
        auto key = std::make_pair(target, kind);
        if (auto it = numbers.find(key); it != numbers.end()) return it->second;
        const std::uint32_t number = kFirstTargetNumber + static_cast<std::uint32_t>(numbers.size());
        numbers.emplace(key, number);
        names[number] = std::move(key);
        return number;
    }

    // The selection as this process holds it: what it serves, which GTK's callbacks of an older
    // holding (another generation) no longer reach.
    bool serving = false;
    std::vector<Served> served;
    std::vector<GdkAtom> word_atoms;
    std::uint64_t generation = 0;
    // The X window GTK holds the selection with, as the X server named it when it was taken.
    ::Window owner_xid = 0;
    // Times the selection went to another program.
    std::uint64_t losses = 0;
    bool closing = false;

    // Who hears of the words being served now; the watchers whose offer is gone and who have not
    // heard yet; the calls to watchers under way.
    OfferWatcher* watcher = nullptr;
    std::vector<OfferWatcher*> untold;
    std::multiset<OfferWatcher*> calling;
    // The window whose request GTK is answering now (told by the watch on GTK's thread).
    ::Window asking = 0;
    std::weak_ptr<State>* watch = nullptr;

    // With the lock held: the selection is another program's now.
    void mark_lost() {
        serving = false;
        served.clear();
        word_atoms.clear();
        ++losses;
        ++generation;  // what GTK still holds of ours serves nothing
        if (watcher) untold.push_back(std::exchange(watcher, nullptr));
    }
};

namespace {

using StatePtr = std::shared_ptr<SelectionClipboard::State>;

struct Token {
    StatePtr state;
    std::uint64_t generation = 0;
};

// With the state's lock held: calls `watcher` with the lock let go meanwhile. The call counts as
// under way throughout, so ending the offers waits for it.
template <typename F>
void call_watcher(SelectionClipboard::State& state, OfferWatcher* watcher, F&& call) {
    state.calling.insert(watcher);
    state.lock.unlock();
    call(*watcher);
    state.lock.lock();
    state.calling.erase(state.calling.find(watcher));
    state.calls_done.notify_all();
}

// The watchers whose offer was lost or replaced hear it, on whichever thread comes first.
void tell_taken(SelectionClipboard::State& state) {
    std::unique_lock guard(state.lock);
    while (!state.untold.empty()) {
        OfferWatcher* watcher = state.untold.front();
        state.untold.erase(state.untold.begin());
        call_watcher(state, watcher, [](OfferWatcher& w) { w.offer_taken(); });
    }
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
void notice_loss(SelectionClipboard::State& state) {
    {
        std::lock_guard guard(state.lock);
        if (!state.serving) return;
    }
    if (selection_is_ours(state)) return;
    std::lock_guard guard(state.lock);
    if (state.serving) state.mark_lost();
}

// On GTK's thread, before GTK answers a request for the clipboard: the request's reader is kept
// for the answer, and the watcher hears of every request that is not for the words themselves.
GdkFilterReturn watch_requests(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    const auto* event = static_cast<const XEvent*>(xevent);
    if (event->type != SelectionRequest) return GDK_FILTER_CONTINUE;
    const auto state = static_cast<std::weak_ptr<SelectionClipboard::State>*>(data)->lock();
    if (!state) return GDK_FILTER_CONTINUE;
    const XSelectionRequestEvent& request = event->xselectionrequest;
    GdkDisplay* display = gdk_display_get_default();
    std::unique_lock guard(state->lock);
    state->asking = 0;
    if (request.selection != gdk_x11_get_xatom_by_name_for_display(display, "CLIPBOARD") || state->closing ||
        !state->serving || request.requestor == None)
        return GDK_FILTER_CONTINUE;
    state->asking = request.requestor;
    const GdkAtom target = gdk_x11_xatom_to_atom_for_display(display, request.target);
    const bool for_words = std::find(state->word_atoms.begin(), state->word_atoms.end(), target) != state->word_atoms.end();
    if (OfferWatcher* watcher = state->watcher; watcher && !for_words) {
        call_watcher(*state, watcher, [&](OfferWatcher& w) { w.offer_asked(request.requestor); });
    }
    return GDK_FILTER_CONTINUE;
}

void serve(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user_data) {
    auto* token = static_cast<Token*>(user_data);
    auto& state = *token->state;
    std::unique_lock guard(state.lock);
    // A request of this process's own (a save) names no reader.
    const ::Window asker = std::exchange(state.asking, 0);
    if (token->generation != state.generation || info >= state.served.size()) return;
    const Served served = state.served[info];
    if (OfferWatcher* watcher = state.watcher; watcher && served.words) {
        bool offered = false;
        call_watcher(state, watcher, [&](OfferWatcher& w) { offered = w.words_asked(asker); });
        // Refused: the requester hears that the target has no content.
        if (!offered) return;
    }
    guard.unlock();
    const auto* bytes = reinterpret_cast<const guchar*>(served.bytes.data());
    const auto length = static_cast<gint>(served.bytes.size());
    if (served.text) {
        gtk_selection_data_set_text(data, served.bytes.data(), length);
    } else if (served.kind) {
        gtk_selection_data_set(data, gdk_atom_intern(served.kind->type.c_str(), FALSE), served.kind->format, bytes,
                               length);
    } else {
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, bytes, length);
    }
}

// Another program took the selection, as GTK's loop reads it.
void cleared(GtkClipboard*, gpointer user_data) {
    auto* token = static_cast<Token*>(user_data);
    bool lost = false;
    {
        std::lock_guard guard(token->state->lock);
        // Not when replaced by our own newer content.
        lost = token->generation == token->state->generation;
        if (lost) token->state->mark_lost();
    }
    if (lost) tell_taken(*token->state);
    delete token;
}

// Takes the selection for `served` (on GTK's thread), its words watched by `watcher` (none: not
// watched); the watcher of the words served until now hears they are gone unless it is the same.
// With nothing to serve the selection is let go, when it is still ours. Unless another program
// copied since the count of losses was `losses_at`, or copies as it is taken: then its copy stays
// and ours goes to no one; false.
bool publish(const StatePtr& state, std::vector<Served> served, OfferWatcher* watcher,
             std::optional<std::uint64_t> losses_at) {
    notice_loss(*state);
    std::uint64_t generation;
    std::vector<GtkTargetEntry> targets;
    {
        std::lock_guard guard(state->lock);
        if (losses_at && state->losses != *losses_at) return false;
        if (!state->watch) {
            state->watch = new std::weak_ptr<SelectionClipboard::State>(state);
            gdk_window_add_filter(nullptr, watch_requests, state->watch);
        }
        if (state->watcher && state->watcher != watcher) state->untold.push_back(state->watcher);
        state->watcher = watcher;
        state->served = std::move(served);
        state->word_atoms.clear();
        for (std::size_t i = 0; i < state->served.size(); ++i) {
            const Served& s = state->served[i];
            if (s.words) state->word_atoms.push_back(gdk_atom_intern(s.target.c_str(), FALSE));
            targets.push_back({const_cast<gchar*>(s.target.c_str()), 0, static_cast<guint>(i)});
        }
        generation = ++state->generation;
        state->serving = !targets.empty();
    }
    GtkClipboard* clipboard = the_clipboard();
    if (targets.empty()) {
        // GTK's own word that it holds the selection may be out of date.
        if (selection_is_ours(*state)) gtk_clipboard_clear(clipboard);
        return true;
    }
    // The names stay where they are: only GTK's thread changes what is served.
    auto* token = new Token{state, generation};
    if (!gtk_clipboard_set_with_data(clipboard, targets.data(), static_cast<guint>(targets.size()), serve, cleared,
                                     token)) {
        // Another program took the selection between our taking it and the X server naming its
        // owner (a clipboard keeper that takes it back does so on a busy machine): its copy came
        // last, and ours is lost as if it had copied a moment later.
        delete token;
        {
            std::lock_guard guard(state->lock);
            if (state->generation == generation) state->mark_lost();
        }
        log_line("clipboard", "another program took the clipboard as it was being taken");
        return false;
    }
    if (auto owner = clipboard_owner_xid()) {
        std::lock_guard guard(state->lock);
        state->owner_xid = *owner;
    }
    return true;
}

// The names of the atoms the clipboard's owner lists, through GTK's loop (one entry per atom; none
// for an atom the server has no name for); none when it did not answer in time.
using Atoms = std::vector<std::optional<std::string>>;
std::optional<Atoms> listed_through_gtk() {
    auto pending = std::make_shared<Pending<Atoms>>();
    on_gtk_thread(
        [pending] {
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
        },
        Late::Runs);
    if (!pending->wait(kOwnerPatience)) return std::nullopt;
    std::lock_guard guard(pending->lock);
    return std::move(pending->value);
}

// The targets the clipboard's owner lists, read as outside input; none (said in the log) when it
// does not answer in time or lists nonsense. Read on a connection of its own off GTK's thread, so
// that an owner listing a flood of atoms keeps no window of the program waiting; through GTK on its
// own thread (where this process may be the owner that answers) and where that read leaves it.
std::optional<std::vector<std::string>> owner_targets() {
    std::optional<Atoms> atoms;
    bool in_time = true;
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display) && !g_main_context_is_owner(g_main_context_default())) {
        auto read = read_selection_targets("CLIPBOARD", kOwnerPatience);
        if (auto* listed = std::get_if<ListedAtoms>(&read)) atoms = std::move(*listed);
        in_time = !std::holds_alternative<ListNotInTime>(read);
    }
    if (!atoms && in_time) atoms = listed_through_gtk();
    if (!atoms) {
        log_line("clipboard", "the clipboard's owner did not list its content within " +
                                  std::to_string(kOwnerPatience.count()) + " ms: its clipboard cannot be saved");
        return std::nullopt;
    }
    OwnerTargets listed = read_owner_targets(*atoms);
    if (listed.nonsense()) {
        // Whatever else it would hand over cannot be trusted to be the person's clipboard.
        log_line("clipboard", "the clipboard's owner listed atoms that do not exist (" + std::to_string(listed.invalid) +
                                  " of " + std::to_string(atoms->size()) + "): its clipboard is not saved");
        return std::nullopt;
    }
    return std::move(listed.targets);
}

// What the owner hands over for `target`: bytes with their type and format, nothing (it has
// none), or no answer in time.
struct Handed {
    bool answered = false;
    std::optional<std::pair<Kind, std::vector<std::uint8_t>>> bytes;
};

Handed owner_bytes(const std::string& target) {
    using Bytes = std::optional<std::pair<Kind, std::vector<std::uint8_t>>>;
    auto pending = std::make_shared<Pending<Bytes>>();
    on_gtk_thread(
        [pending, target] {
            gtk_clipboard_request_contents(
                the_clipboard(), gdk_atom_intern(target.c_str(), FALSE),
                [](GtkClipboard*, GtkSelectionData* data, gpointer user) {
                    auto* p = static_cast<std::shared_ptr<Pending<Bytes>>*>(user);
                    Bytes bytes;
                    const int format = data ? gtk_selection_data_get_format(data) : 0;
                    const GdkAtom type = data ? gtk_selection_data_get_data_type(data) : GDK_NONE;
                    // A part whose type or format cannot be served again as it came is not kept.
                    if (data && gtk_selection_data_get_length(data) >= 0 && type != GDK_NONE &&
                        (format == 8 || format == 16 || format == 32)) {
                        gchar* name = gdk_atom_name(type);
                        const guchar* raw = gtk_selection_data_get_data(data);
                        if (name) bytes.emplace(Kind{name, format}, std::vector<std::uint8_t>(raw, raw + gtk_selection_data_get_length(data)));
                        g_free(name);
                    }
                    (*p)->finish(std::move(bytes));
                    delete p;
                },
                new std::shared_ptr<Pending<Bytes>>(pending));
        },
        Late::Runs);
    if (!pending->wait(kOwnerPatience)) return {};
    std::lock_guard guard(pending->lock);
    return {true, pending->value};
}

void log_gtk_late(std::string_view what) {
    log_line("clipboard", "GTK's loop did not take the clipboard in time (" + std::string(what) + ")");
}

}  // namespace

SelectionClipboard::SelectionClipboard() : state_(std::make_shared<State>()) {}

SelectionClipboard::~SelectionClipboard() {
    std::unique_lock guard(state_->lock);
    state_->closing = true;
    state_->watcher = nullptr;
    state_->untold.clear();
    // What GTK still holds of ours serves nothing from now on.
    ++state_->generation;
    if (!g_main_context_is_owner(g_main_context_default()))
        state_->calls_done.wait(guard, [&] { return state_->calling.empty(); });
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

ClipContent SelectionClipboard::save() {
    ClipContent saved;
    const auto targets = owner_targets();
    if (!targets) return saved;
    for (const auto& target : *targets) {
        Handed handed = owner_bytes(target);
        if (!handed.answered) {
            // Once it kept one request unanswered, the others are not waited for.
            log_line("clipboard", "the clipboard's owner did not hand over " + target + " within " +
                                      std::to_string(kOwnerPatience.count()) +
                                      " ms: that part of its clipboard is not saved");
            break;
        }
        if (!handed.bytes) continue;
        std::lock_guard guard(state_->lock);
        saved.push_back({state_->number_of(target, handed.bytes->first), std::move(handed.bytes->second)});
    }
    return saved;
}

bool SelectionClipboard::offer(const ClipWords& words, OfferWatcher& watcher) {
    std::unique_lock writing(writing_, kWritePatience);
    if (!writing) return false;
    // The watcher is named to GTK's thread only while this call waits for it.
    if (!on_gtk_thread([&] { publish(state_, word_targets(words), &watcher, std::nullopt); }, Late::Dropped)) {
        log_gtk_late("the words were not offered");
        return false;
    }
    tell_taken(*state_);
    return true;
}

Result<Placed> SelectionClipboard::place(const ClipWords& words, OfferWatcher* watcher) {
    std::unique_lock writing(writing_, kWritePatience);
    if (!writing) return fail("the clipboard stayed busy");
    auto published = std::make_shared<std::atomic<bool>>(true);
    // Served from here as offered words are, so their reads are told as an offer's; words that go
    // there late are watched by nobody (the watcher is named only while this call waits).
    if (!on_gtk_thread_told([state = state_, served = word_targets(words), published, watcher](bool in_time) {
            *published = publish(state, served, in_time ? watcher : nullptr, std::nullopt);
        }, Late::Runs)) {
        // Not there now: an application asked to paste them meanwhile would get nothing in time.
        log_gtk_late("the words are put there when it comes to it");
        return fail("the clipboard's loop was busy; the words go there once it comes to them");
    }
    tell_taken(*state_);
    // Another program's copy made as they were put there stays: the words are not on the clipboard.
    if (!*published) return fail("another program copied something meanwhile");
    return watcher ? Placed::Watched : Placed::Unwatched;
}

GiveBack SelectionClipboard::give_back(const std::function<std::optional<ClipContent>()>& content) {
    std::unique_lock writing(writing_, std::try_to_lock);
    if (!writing) return GiveBack::Busy;
    // A copy another program made shows at once, not once GTK's loop has read of it: its offer's
    // watcher hears first, so the clipboard given back after a paste does not replace the copy.
    auto losses_at = std::make_shared<std::uint64_t>(0);
    if (!on_gtk_thread([state = state_, losses_at] {
            notice_loss(*state);
            std::lock_guard guard(state->lock);
            *losses_at = state->losses;
        }, Late::Dropped))
        return GiveBack::Busy;
    tell_taken(*state_);
    const auto back = content();
    if (!back) return GiveBack::Done;
    std::vector<Served> served;
    {
        std::lock_guard guard(state_->lock);
        std::set<std::string, std::less<>> seen;
        for (const auto& part : *back) {
            auto name = state_->names.find(part.format);
            if (name == state_->names.end()) continue;
            const auto& [target, kind] = name->second;
            if (selection_meta_target(target) || !seen.insert(target).second) continue;
            served.push_back({target, std::string(part.bytes.begin(), part.bytes.end()), false, false, kind});
        }
    }
    auto published = std::make_shared<std::atomic<bool>>(true);
    if (!on_gtk_thread([state = state_, served = std::move(served), published, losses = *losses_at] {
            *published = publish(state, served, nullptr, losses);
        }, Late::Runs))
        log_gtk_late("the clipboard is given back when it comes to it");
    tell_taken(*state_);
    return *published ? GiveBack::Done : GiveBack::CopiedMeanwhile;
}

void SelectionClipboard::end_offers(OfferWatcher& watcher) {
    std::unique_lock guard(state_->lock);
    // The words stay served as they are, to whoever reads them.
    if (state_->watcher == &watcher) state_->watcher = nullptr;
    std::erase(state_->untold, &watcher);
    // A call on GTK's thread to this watcher is under way only beneath this one, when it is there.
    if (!g_main_context_is_owner(g_main_context_default()))
        state_->calls_done.wait(guard, [&] { return !state_->calling.contains(&watcher); });
}

std::string SelectionClipboard::format_name(std::uint32_t format) {
    std::lock_guard guard(state_->lock);
    auto it = state_->names.find(format);
    return it == state_->names.end() ? std::string() : it->second.first;
}

}  // namespace vexo::platform::linux_desktop
