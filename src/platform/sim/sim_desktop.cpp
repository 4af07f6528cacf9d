/*
 * Simulates a desktop: windows with their facts, z-order, foreground, focused controls, processes
 * and monitors, WinEvent hooks, and applications that paste from the attached clipboard when
 * Ctrl+V is synthesized. All state sits under one mutex; queries on an unknown window return
 * empty, 0 or false, while scripting setters indexing windows_ create the entry. Events are queued
 * per registering thread and delivered only by run_message_loop on that thread. Synthesized keys
 * arrive from the attached SimInput; a paste starts a reader thread that holds, reads and lets go
 * of the clipboard and then appends to the window's document, and text_of and its kin wait until
 * no reader is running.
 */
#include "platform/sim/sim_desktop.hpp"

#include <algorithm>
#include <chrono>

#include "base/utf16.hpp"

namespace vexo::platform::sim {
namespace {

constexpr std::uint16_t kVkControl = 0x11, kVkV = 0x56;

}  // namespace

SimDesktop::SimDesktop(ProcessId own_process) : own_process_(own_process) {}

SimDesktop::~SimDesktop() {
    // The listener is cleared first so no further paste starts; reader threads capture this, so
    // each is joined before members go away.
    if (keyboard_) keyboard_->set_synth_listener(nullptr);
    for (auto& reader : readers_)
        if (reader.joinable()) reader.join();
}

ProcessId SimDesktop::current_process_id() { return own_process_; }

WindowHandle SimDesktop::foreground_window() {
    std::lock_guard lock(mutex_);
    return foreground_;
}

WindowOwner SimDesktop::window_owner(WindowHandle window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return {};
    return WindowOwner{it->second.facts.process, it->second.thread};
}

bool SimDesktop::set_foreground_window(WindowHandle window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    // Unknown windows and child windows (parent set) are refused, as is every window while a test
    // refuses foreground changes.
    if (refuse_foreground_ || it == windows_.end() || it->second.parent != 0) return false;
    foreground_ = window;
    std::erase(z_order_, window);
    z_order_.insert(z_order_.begin(), window);
    // Each hook whose range covers the foreground event and whose process filter matches is
    // queued.
    raise_locked(kEventSystemForeground, window);
    return true;
}

void SimDesktop::enum_windows(const std::function<bool(WindowHandle)>& visit) {
    std::vector<WindowHandle> order;
    {
        std::lock_guard lock(mutex_);
        // Visited from a copy so visit can call back into methods that lock mutex_, which is not
        // recursive.
        order = z_order_;
    }
    for (auto window : order)
        if (!visit(window)) return;
}

bool SimDesktop::is_window_visible(WindowHandle window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it != windows_.end() && it->second.facts.visible;
}

bool SimDesktop::is_iconic(WindowHandle window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it != windows_.end() && it->second.facts.iconic;
}

std::uint32_t SimDesktop::window_style(WindowHandle window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it == windows_.end() ? 0 : it->second.facts.style;
}

std::uint32_t SimDesktop::window_ex_style(WindowHandle window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it == windows_.end() ? 0 : it->second.facts.ex_style;
}

int SimDesktop::window_text_length(WindowHandle window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    // Counted in UTF-16 units: a title outside the basic plane counts two units per character,
    // "ab" counts 2.
    return it == windows_.end() ? 0 : static_cast<int>(utf8_to_utf16(it->second.facts.title).size());
}

std::u16string SimDesktop::class_name(WindowHandle window, std::size_t max_units) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    // max_units counts a terminator, so at most max_units - 1 units come back: max 4 turns "Edit1"
    // into "Edi". The zero check keeps max_units - 1 from wrapping.
    if (it == windows_.end() || max_units == 0) return {};
    auto name = utf8_to_utf16(it->second.facts.class_name);
    if (name.size() > max_units - 1) name.resize(max_units - 1);
    return name;
}

std::optional<WindowHandle> SimDesktop::gui_thread_focus(ThreadId thread) {
    std::lock_guard lock(mutex_);
    if (thread == 0) return std::nullopt;
    // The first top-level window of the thread with a focused control gives it; a known thread
    // with none gives handle 0, while thread 0 gives nullopt.
    for (auto& [handle, state] : windows_)
        if (state.thread == thread && state.parent == 0 && state.control != 0) return state.control;
    return WindowHandle{0};
}

Result<PasswordAnswer> SimDesktop::focused_element_password_answer() {
    {
        std::lock_guard lock(mutex_);
        if (unanswered_question_locked()) {
            ++password_questions_;
            return PasswordAnswer::NotSaid;
        }
    }
    return Desktop::focused_element_password_answer();
}

bool SimDesktop::unanswered_question_locked() {
    auto it = windows_.find(foreground_);
    // Caller holds mutex_. An unreachable automation client is reported by the caller's own check,
    // not here.
    if (uia_unreachable_ || it == windows_.end() || it->second.control == 0) return false;
    int& unanswered = windows_[it->second.control].control_facts.unanswered;
    if (unanswered == 0) return false;
    // A positive count runs down: 2 leaves two questions unanswered and answers the third. A
    // negative count never runs down, so the control never answers.
    if (unanswered > 0) --unanswered;
    return true;
}

void SimDesktop::answer_password_questions(WindowHandle control) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(control); it != windows_.end()) it->second.control_facts.unanswered = 0;
}

Result<bool> SimDesktop::focused_element_is_password() {
    std::lock_guard lock(mutex_);
    // Counted before any failure, so unanswered and failed questions also show in
    // password_questions.
    ++password_questions_;
    if (uia_unreachable_) return fail("the automation client could not be made");
    auto it = windows_.find(foreground_);
    if (it == windows_.end() || it->second.control == 0) return fail("no focused element");
    if (unanswered_question_locked()) return fail("the focused element did not answer in time");
    switch (windows_[it->second.control].control_facts.uia) {
    case UiaAnswer::password: return true;
    case UiaAnswer::not_password: return false;
    case UiaAnswer::failure: break;
    }
    return fail("the password property could not be read");
}

std::optional<std::u16string> SimDesktop::process_image_path(ProcessId process, std::size_t max_units) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(process);
    if (it == processes_.end() || !it->second) return std::nullopt;
    auto path = utf8_to_utf16(*it->second);
    // The length must leave room for a terminator: a 10-unit path needs max_units of at least 11,
    // and is refused rather than cut.
    if (path.size() + 1 > max_units) return std::nullopt;
    return path;
}

std::optional<Rect> SimDesktop::window_rect(WindowHandle window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return std::nullopt;
    return it->second.facts.rect;
}

std::optional<Rect> SimDesktop::monitor_of_window(WindowHandle window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end() || !it->second.facts.rect) return std::nullopt;
    const Rect w = *it->second.facts.rect;
    std::optional<Rect> best;
    std::int64_t best_area = 0;
    for (const Rect& m : monitor_rects_) {
        // Overlap per axis in 64 bits: window {0,0,100,100} and monitor {50,0,200,200} give dx =
        // 100 - 50 = 50, dy = 100 - 0 = 100, area 5000.
        const std::int64_t dx = std::min<std::int64_t>(w.x + w.width, m.x + m.width) - std::max(w.x, m.x);
        const std::int64_t dy = std::min<std::int64_t>(w.y + w.height, m.y + m.height) - std::max(w.y, m.y);
        // The largest overlap wins and ties keep the earlier monitor; a window overlapping none
        // gets nullopt.
        if (dx > 0 && dy > 0 && dx * dy > best_area) {
            best_area = dx * dy;
            best = m;
        }
    }
    return best;
}

std::optional<Point> SimDesktop::client_origin_locked(WindowHandle window) {
    auto it = windows_.find(window);
    if (it == windows_.end()) return std::nullopt;
    std::optional<Rect> rect = it->second.facts.rect;
    // A child control takes its own control_rect, else its parent's rect; the origin is that
    // rectangle's top-left corner.
    if (it->second.parent != 0) {
        rect = it->second.control_rect;
        if (!rect) {
            auto parent = windows_.find(it->second.parent);
            if (parent != windows_.end()) rect = parent->second.facts.rect;
        }
    }
    if (!rect) return std::nullopt;
    return Point{rect->x, rect->y};
}

std::optional<GuiCaret> SimDesktop::gui_thread_caret(ThreadId thread) {
    std::lock_guard lock(mutex_);
    if (thread == 0) return std::nullopt;
    for (auto& [handle, state] : windows_) {
        if (state.thread != thread || state.parent != 0) continue;
        // The first top-level window of the thread decides: without a caret it reports an empty
        // GuiCaret, with one it names its focused control, else itself.
        if (!state.caret) return GuiCaret{};
        return GuiCaret{state.control != 0 ? state.control : handle, *state.caret};
    }
    return std::nullopt;
}

std::optional<Point> SimDesktop::client_to_screen(WindowHandle window, Point client) {
    std::lock_guard lock(mutex_);
    auto origin = client_origin_locked(window);
    if (!origin) return std::nullopt;
    return Point{origin->x + client.x, origin->y + client.y};
}

std::optional<Size> SimDesktop::client_size(WindowHandle window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return std::nullopt;
    std::optional<Rect> rect = it->second.parent != 0 ? it->second.control_rect : it->second.facts.rect;
    if (!rect && it->second.parent != 0) {
        auto parent = windows_.find(it->second.parent);
        if (parent != windows_.end()) rect = parent->second.facts.rect;
    }
    if (!rect) return std::nullopt;
    // Negative widths or heights clamp to 0 before the unsigned cast.
    return Size{static_cast<std::uint32_t>(std::max(rect->width, 0)), static_cast<std::uint32_t>(std::max(rect->height, 0))};
}

Result<Edges> SimDesktop::focused_element_rect() {
    std::lock_guard lock(mutex_);
    if (uia_unreachable_) return fail("the automation client could not be made");
    auto it = windows_.find(foreground_);
    if (it == windows_.end() || it->second.control == 0) return fail("no focused element");
    const auto& bounds = windows_[it->second.control].control_bounds;
    if (!bounds) return fail("the bounding rectangle could not be read");
    return *bounds;
}

std::optional<bool> SimDesktop::window_cloaked(WindowHandle window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return std::nullopt;
    return it->second.cloaked;
}

std::optional<Rect> SimDesktop::monitor_nearest_window(WindowHandle window) {
    // A monitor the window overlaps wins; that call locks on its own, so the lock is taken only
    // afterwards.
    if (auto holding = monitor_of_window(window)) return holding;
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end() || !it->second.facts.rect || monitor_rects_.empty()) return std::nullopt;
    const Rect w = *it->second.facts.rect;
    auto gap = [](std::int64_t lo, std::int64_t hi, std::int64_t mlo, std::int64_t mhi) {
        // Gap along one axis, 0 when the spans overlap: window x 0..100 against monitor x 150..250
        // gives 50.
        return hi <= mlo ? mlo - hi : (mhi <= lo ? lo - mhi : 0);
    };
    std::optional<Rect> best;
    std::int64_t best_distance = 0;
    for (const Rect& m : monitor_rects_) {
        const std::int64_t dx = gap(w.x, std::int64_t(w.x) + w.width, m.x, std::int64_t(m.x) + m.width);
        const std::int64_t dy = gap(w.y, std::int64_t(w.y) + w.height, m.y, std::int64_t(m.y) + m.height);
        const std::int64_t distance = dx * dx + dy * dy;
        // Squared distances are compared; ties keep the earlier monitor.
        if (!best || distance < best_distance) {
            best = m;
            best_distance = distance;
        }
    }
    return best;
}

// --- WinEvent hooks -------------------------------------------------------------------------

Result<WinEventHook> SimDesktop::set_win_event_hook(std::uint32_t min, std::uint32_t max, ProcessId process,
                                                    std::function<void(const WinEvent&)> callback) {
    std::lock_guard lock(mutex_);
    if (refuse_hooks_) return fail("the event hook was refused");
    const WinEventHook id = next_hook_++;
    // The hook records the registering thread, and its events are delivered only by that thread's
    // run_message_loop.
    hooks_[id] = Hook{min, max, process, std::this_thread::get_id(), std::move(callback)};
    return id;
}

void SimDesktop::unhook_win_event(WinEventHook hook) {
    std::lock_guard lock(mutex_);
    hooks_.erase(hook);
}

void SimDesktop::raise_locked(std::uint32_t event, WindowHandle window) {
    auto it = windows_.find(window);
    // Events of an unknown window carry owner 0 and reach only hooks with no process filter.
    const ProcessId owner = it == windows_.end() ? 0 : it->second.facts.process;
    bool queued = false;
    for (auto& [id, hook] : hooks_) {
        if (event < hook.min || event > hook.max) continue;
        if (hook.process != 0 && hook.process != owner) continue;
        pending_[hook.thread].emplace_back(id, WinEvent{event, window, 0, 0});
        queued = true;
    }
    if (queued) events_.notify_all();
}

void SimDesktop::run_message_loop(std::stop_token stop) {
    const auto self = std::this_thread::get_id();
    // Notifying under the lock keeps the wake-up from landing between the loop's stop check and
    // its wait.
    std::stop_callback wake(stop, [this] {
        std::lock_guard lock(mutex_);
        events_.notify_all();
    });
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        auto& queue = pending_[self];
        if (queue.empty()) {
            events_.wait(lock);
            continue;
        }
        auto [id, event] = queue.front();
        queue.pop_front();
        auto hook = hooks_.find(id);
        if (hook == hooks_.end()) continue;  // unhooked since: a real hook would not fire either
        // The callback is copied so an unhook during the call cannot destroy it, and it runs
        // unlocked so it may call back into the desktop.
        auto callback = hook->second.callback;
        lock.unlock();
        callback(event);
        lock.lock();
    }
    // The thread's queue goes with it, dropping any events still pending.
    pending_.erase(self);
}

void SimDesktop::refuse_hooks(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_hooks_ = refuse;
}

std::size_t SimDesktop::hook_count() {
    std::lock_guard lock(mutex_);
    return hooks_.size();
}

void SimDesktop::set_caret(WindowHandle window, std::optional<Edges> caret) {
    std::lock_guard lock(mutex_);
    // These setters index windows_, so a handle not yet known gets a fresh entry.
    windows_[window].caret = caret;
}

void SimDesktop::set_cloaked(WindowHandle window, bool cloaked) {
    std::lock_guard lock(mutex_);
    windows_[window].cloaked = cloaked;
}

void SimDesktop::set_control_place(WindowHandle control, std::optional<Rect> rect, std::optional<Edges> bounds) {
    std::lock_guard lock(mutex_);
    auto& state = windows_[control];
    state.control_rect = rect;
    state.control_bounds = bounds;
}

void SimDesktop::set_window_facts(WindowHandle window, const SimDesktopWindow& facts) {
    std::lock_guard lock(mutex_);
    windows_[window].facts = facts;
}

SimDesktopWindow SimDesktop::window_facts(WindowHandle window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it == windows_.end() ? SimDesktopWindow{} : it->second.facts;
}

void SimDesktop::move_window(WindowHandle window, std::optional<Rect> rect) {
    std::lock_guard lock(mutex_);
    windows_[window].facts.rect = rect;
    raise_locked(kEventObjectLocationChange, window);
}

void SimDesktop::minimize(WindowHandle window, bool minimized) {
    std::lock_guard lock(mutex_);
    windows_[window].facts.iconic = minimized;
    raise_locked(minimized ? kEventSystemMinimizeStart : kEventSystemMinimizeEnd, window);
}

void SimDesktop::set_monitor_rects(std::vector<Rect> monitors) {
    std::lock_guard lock(mutex_);
    monitor_rects_ = std::move(monitors);
}

// --- keyboard -----------------------------------------------------------------------------

void SimDesktop::attach_keyboard(SimInput& keyboard) {
    {
        std::lock_guard lock(mutex_);
        keyboard_ = &keyboard;
    }
    // The listener is set outside the lock; its events reach on_synthesized, which locks mutex_
    // itself.
    keyboard.set_synth_listener([this](const KeyInput& event) { on_synthesized(event); });
}

void SimDesktop::attach_clipboard(AppClipboard& clipboard) {
    std::lock_guard lock(mutex_);
    clipboard_ = &clipboard;
}

void SimDesktop::stick_key(std::uint16_t vk, bool stuck) {
    SimInput* keyboard;
    {
        std::lock_guard lock(mutex_);
        if (stuck) {
            stuck_.insert(vk);
        } else {
            stuck_.erase(vk);
        }
        keyboard = keyboard_;
    }
    // Applied to the keyboard outside the lock, like every call into SimInput here.
    if (keyboard) keyboard->set_key_state(vk, stuck);
}

// Each accepted synthesized event, in order, after the keyboard applied it to the key state.
void SimDesktop::on_synthesized(const KeyInput& event) {
    std::optional<std::pair<WindowHandle, SimPasteApp>> paste;
    SimInput* keyboard;
    bool restick = false;
    {
        std::lock_guard lock(mutex_);
        keyboard = keyboard_;
        bool up = event.flags & kKeyEventKeyUp;
        auto front = windows_.find(foreground_);
        if (event.flags & kKeyEventUnicode) {
            // Unicode events type one UTF-16 unit into the foreground document on key down and
            // leave the Control tracking untouched.
            if (!up && front != windows_.end()) front->second.document += static_cast<char16_t>(event.scan);
            return;
        }
        if (event.vk == kVkControl || event.vk == 0xA2 || event.vk == 0xA3) synth_control_ = !up;
        // A stuck key that synthesized input releases is pressed again once the lock is dropped.
        restick = up && stuck_.contains(event.vk);
        // Control counts as down when held in the synthesized stream or reported down by the
        // keyboard, as a stuck key is.
        bool control = synth_control_ || (keyboard && keyboard->key_down(kVkControl));
        if (!up && event.vk == kVkV && control && front != windows_.end()) {
            ++front->second.paste_keys;
            // Every Ctrl+V is counted, but a reader starts only for an application given a paste
            // delay.
            if (front->second.app.paste_delay_ms) paste.emplace(front->first, front->second.app);
        }
    }
    if (restick && keyboard) keyboard->set_key_state(event.vk, true);
    if (paste) paste_into(paste->first, paste->second);
}

// The application reads the clipboard on a thread of its own, as a real one does from its loop.
void SimDesktop::paste_into(WindowHandle window, SimPasteApp app) {
    std::lock_guard lock(mutex_);
    // Counted before the thread starts so wait_reads cannot miss a read that has not begun.
    ++reads_running_;
    readers_.emplace_back([this, window, app, clipboard = clipboard_] {
        std::this_thread::sleep_for(std::chrono::milliseconds(*app.paste_delay_ms));
        const auto hold = [&] {
            bool held = false;
            // Up to five tries, 10 ms apart; with no clipboard attached the hold never succeeds.
            for (int attempt = 0; clipboard && attempt < 5 && !held; ++attempt) {
                held = clipboard->hold(window);
                if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return held;
        };
        // An application that reads again first reads text once and lets go, then waits before its
        // real read.
        if (app.reads_again_after_ms && hold()) {
            (void)clipboard->read_text(window);
            clipboard->let_go(window);
            std::this_thread::sleep_for(std::chrono::milliseconds(*app.reads_again_after_ms));
        }
        std::string text;
        std::optional<std::string> html;
        // When every hold fails, empty text is appended and no HTML is recorded.
        if (hold()) {
            if (auto read = clipboard->read_text(window)) text = std::move(*read);
            if (app.between_reads_ms) std::this_thread::sleep_for(std::chrono::milliseconds(app.between_reads_ms));
            if (app.reads_html) html = clipboard->read_html(window);
            clipboard->let_go(window);
        }
        // The document changes before the counter drops, so a waiter woken by reads_done_ sees the
        // pasted text.
        std::lock_guard done(mutex_);
        auto& state = windows_[window];
        state.document += utf8_to_utf16(text);
        if (html) state.html.push_back(*html);
        --reads_running_;
        reads_done_.notify_all();
    });
}

// --- scripting ----------------------------------------------------------------------------

void SimDesktop::add_process(ProcessId process, std::optional<std::string> image_path) {
    std::lock_guard lock(mutex_);
    processes_[process] = std::move(image_path);
}

WindowHandle SimDesktop::add_window(const SimDesktopWindow& window) {
    std::lock_guard lock(mutex_);
    WindowHandle handle = next_window_;
    // Handles advance by 4 and each window gets a new thread id; the new window goes to the top of
    // z-order without becoming foreground.
    next_window_ += 4;
    auto& state = windows_[handle];
    state.facts = window;
    state.thread = next_thread_++;
    z_order_.insert(z_order_.begin(), handle);
    return handle;
}

WindowHandle SimDesktop::focus_control(WindowHandle window, const SimControl& control) {
    std::lock_guard lock(mutex_);
    // The control shares its parent's process and thread, replaces any earlier focused control and
    // stays out of z-order.
    auto& parent = windows_[window];
    WindowHandle handle = next_window_;
    next_window_ += 4;
    auto& state = windows_[handle];
    state.facts.process = parent.facts.process;
    state.facts.class_name = control.class_name;
    state.facts.style = control.style;
    state.thread = parent.thread;
    state.parent = window;
    state.control_facts = control;
    parent.control = handle;
    return handle;
}

void SimDesktop::set_app(WindowHandle window, const SimPasteApp& app) {
    std::lock_guard lock(mutex_);
    windows_[window].app = app;
}

void SimDesktop::bring_to_front(WindowHandle window) {
    std::lock_guard lock(mutex_);
    foreground_ = window;
    // Handle 0 clears the foreground without touching z-order, but the event is still raised.
    if (window != 0) {
        std::erase(z_order_, window);
        z_order_.insert(z_order_.begin(), window);
    }
    raise_locked(kEventSystemForeground, window);
}

void SimDesktop::refuse_foreground(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_foreground_ = refuse;
}

void SimDesktop::set_composition_enabled(bool enabled) {
    std::lock_guard lock(mutex_);
    composited_ = enabled;
}

bool SimDesktop::composition_enabled() {
    std::lock_guard lock(mutex_);
    // Each query is counted so tests can check how often composition was asked.
    ++composition_questions_;
    return composited_;
}

std::size_t SimDesktop::composition_questions() {
    std::lock_guard lock(mutex_);
    return composition_questions_;
}

void SimDesktop::uia_unreachable(bool unreachable) {
    std::lock_guard lock(mutex_);
    uia_unreachable_ = unreachable;
}

std::size_t SimDesktop::password_questions() {
    std::lock_guard lock(mutex_);
    return password_questions_;
}

std::string SimDesktop::text_of(WindowHandle window) {
    // A paste is read on the application's own thread and lands in its document just after the
    // read that the program waits for: what the application has received includes reads under way.
    auto lock = lock_once_read();
    auto it = windows_.find(window);
    return it == windows_.end() ? std::string() : utf16_to_utf8(it->second.document);
}

std::vector<std::string> SimDesktop::html_pastes_of(WindowHandle window) {
    auto lock = lock_once_read();
    auto it = windows_.find(window);
    return it == windows_.end() ? std::vector<std::string>{} : it->second.html;
}

int SimDesktop::paste_keys_of(WindowHandle window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it == windows_.end() ? 0 : it->second.paste_keys;
}

void SimDesktop::wait_reads() { (void)lock_once_read(); }

std::unique_lock<std::mutex> SimDesktop::lock_once_read() {
    std::unique_lock lock(mutex_);
    // Returns with the lock still held once no read is running, so the caller sees the pasted text
    // and reads under one lock.
    reads_done_.wait(lock, [&] { return reads_running_ == 0; });
    return lock;
}

}  // namespace vexo::platform::sim
