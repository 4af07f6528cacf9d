#include "platform/sim/sim_clipboard.hpp"

#include <algorithm>
#include <chrono>

namespace vexo::platform::sim {
namespace {

// Registered format names compare without regard to ASCII case, as on Windows.
std::u16string fold(std::u16string_view name) {
    std::u16string out(name);
    for (auto& unit : out)
        if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
    return out;
}

}  // namespace

SimClipboard::SimClipboard() = default;

SimClipboard::~SimClipboard() {
    std::lock_guard lock(host_mutex_);
    stopping_ = true;
    for (auto& [id, queue] : queues_) queue->cv.notify_all();
}

// --- message host -------------------------------------------------------------------------

ThreadId SimClipboard::thread_id_locked() {
    auto [it, added] = thread_ids_.try_emplace(std::this_thread::get_id(), next_thread_id_);
    if (added) ++next_thread_id_;
    return it->second;
}

SimClipboard::Queue& SimClipboard::queue_locked(ThreadId thread) {
    auto& slot = queues_[thread];
    if (!slot) slot = std::make_unique<Queue>();
    return *slot;
}

ThreadId SimClipboard::current_thread_id() {
    std::lock_guard lock(host_mutex_);
    return thread_id_locked();
}

ThreadId SimClipboard::window_thread(WindowHandle window) {
    std::lock_guard lock(host_mutex_);
    auto it = windows_.find(window);
    return it == windows_.end() ? 0 : it->second.thread;
}

bool SimClipboard::register_window_class(std::u16string_view class_name, WindowProc proc) {
    std::lock_guard lock(host_mutex_);
    return classes_.try_emplace(std::u16string(class_name), std::move(proc)).second;
}

WindowHandle SimClipboard::create_message_window(std::u16string_view class_name, std::u16string_view) {
    std::lock_guard lock(host_mutex_);
    auto cls = classes_.find(std::u16string(class_name));
    if (fail_windows_ || cls == classes_.end()) return 0;
    ThreadId me = thread_id_locked();
    queue_locked(me);
    WindowHandle handle = next_window_;
    next_window_ += 2;
    windows_[handle] = Window{me, cls->second};
    return handle;
}

// Runs a sent message on the calling (owning) thread and wakes its sender. Called with the host
// lock held; the procedure itself runs without it.
void SimClipboard::answer(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Sent>& sent) {
    auto it = windows_.find(sent->window);
    WindowProc proc = it == windows_.end() ? WindowProc{} : it->second.proc;
    lock.unlock();
    std::intptr_t result = 0;
    if (sent->destroy) {
        destroy_here(sent->window);
    } else if (proc) {
        result = proc(sent->window, sent->message, sent->wparam, sent->lparam);
    }
    lock.lock();
    sent->result = result;
    sent->done = true;
    queue_locked(sent->from).cv.notify_all();
}

std::intptr_t SimClipboard::send_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                         std::intptr_t lparam) {
    std::unique_lock lock(host_mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return 0;
    ThreadId me = thread_id_locked();
    if (it->second.thread == me) {
        WindowProc proc = it->second.proc;
        lock.unlock();
        return proc(window, message, wparam, lparam);
    }
    auto sent = std::make_shared<Sent>(Sent{window, message, wparam, lparam, me});
    queue_locked(it->second.thread).sent.push_back(sent);
    queue_locked(it->second.thread).cv.notify_all();
    wait_answer(lock, sent, me);
    return sent->result;
}

// While waiting, answer what others send to this thread's windows, as Windows does.
void SimClipboard::wait_answer(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Sent>& sent, ThreadId me) {
    Queue& mine = queue_locked(me);
    while (!sent->done && !stopping_) {
        if (!mine.sent.empty()) {
            auto incoming = mine.sent.front();
            mine.sent.pop_front();
            answer(lock, incoming);
            continue;
        }
        mine.cv.wait(lock);
    }
}

int SimClipboard::get_message(WindowMessage& out) {
    std::unique_lock lock(host_mutex_);
    ThreadId me = thread_id_locked();
    Queue& mine = queue_locked(me);
    for (;;) {
        if (stopping_) return -1;
        if (!mine.sent.empty()) {
            auto incoming = mine.sent.front();
            mine.sent.pop_front();
            answer(lock, incoming);
            continue;
        }
        if (!mine.posted.empty()) {
            out = mine.posted.front();
            mine.posted.pop_front();
            return out.message == kMsgQuit ? 0 : 1;
        }
        mine.cv.wait(lock);
    }
}

std::intptr_t SimClipboard::dispatch_message(const WindowMessage& message) {
    WindowProc proc;
    {
        std::lock_guard lock(host_mutex_);
        auto it = windows_.find(message.window);
        if (it == windows_.end()) return 0;
        proc = it->second.proc;
    }
    return proc(message.window, message.message, message.wparam, message.lparam);
}

bool SimClipboard::post_thread_message(ThreadId thread, std::uint32_t message, std::uintptr_t wparam,
                                       std::intptr_t lparam) {
    std::lock_guard lock(host_mutex_);
    Queue& queue = queue_locked(thread);
    queue.posted.push_back(WindowMessage{0, message, wparam, lparam});
    queue.cv.notify_all();
    return true;
}

bool SimClipboard::destroy_window(WindowHandle window) {
    std::unique_lock lock(host_mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return false;
    ThreadId me = thread_id_locked();
    if (it->second.thread == me) {
        lock.unlock();
        destroy_here(window);
        return true;
    }
    // A window is destroyed on its own thread: have that thread do it and wait.
    auto sent = std::make_shared<Sent>(Sent{window, kMsgDestroy, 0, 0, me, true});
    queue_locked(it->second.thread).sent.push_back(sent);
    queue_locked(it->second.thread).cv.notify_all();
    wait_answer(lock, sent, me);
    return true;
}

void SimClipboard::destroy_here(WindowHandle window) {
    WindowProc proc;
    {
        std::lock_guard lock(host_mutex_);
        auto it = windows_.find(window);
        if (it == windows_.end()) return;
        proc = it->second.proc;
    }
    bool owning;
    {
        std::lock_guard lock(clip_mutex_);
        owning = owner_ == window;
    }
    // The owner going away gets one chance to turn its promises into data.
    if (owning) proc(window, kMsgRenderAllFormats, 0, 0);
    {
        std::lock_guard lock(clip_mutex_);
        if (owner_ == window) {
            owner_ = 0;
            std::erase_if(entries_, [](const Entry& e) { return !e.data; });
            snapshot_locked();
        }
    }
    proc(window, kMsgDestroy, 0, 0);
    std::lock_guard lock(host_mutex_);
    windows_.erase(window);
}

// --- clipboard ----------------------------------------------------------------------------

void SimClipboard::snapshot_locked() { snapshots_.push_back(Snapshot{entries_, owner_}); }

bool SimClipboard::open(WindowHandle owner) {
    ThreadId me = current_thread_id();
    std::lock_guard lock(clip_mutex_);
    if (held_open_ || (held_attempts_ > 0 && held_after_opens_ == 0)) {
        if (held_attempts_ > 0 && held_after_opens_ == 0) --held_attempts_;
        ++refused_opens_;
        return false;
    }
    if (open_thread_ && *open_thread_ != me) {
        ++refused_opens_;
        return false;
    }
    open_thread_ = me;
    open_window_ = owner;
    if (held_after_opens_ > 0) --held_after_opens_;
    return true;
}

bool SimClipboard::close() {
    ThreadId me = current_thread_id();
    std::lock_guard lock(clip_mutex_);
    if (open_thread_ != me) return false;
    open_thread_.reset();
    open_window_ = 0;
    if (changed_) snapshot_locked();
    changed_ = false;
    return true;
}

bool SimClipboard::empty() {
    ThreadId me = current_thread_id();
    WindowHandle previous;
    {
        std::lock_guard lock(clip_mutex_);
        if (open_thread_ != me) return false;
        previous = owner_;
        entries_.clear();
        owner_ = open_window_;
        changed_ = true;
    }
    // Sent even when the previous owner is the new one; it blocks until that owner answers.
    if (previous != 0) send_message(previous, kMsgDestroyClipboard, 0, 0);
    return true;
}

ClipFormat SimClipboard::enum_formats(ClipFormat after) {
    ThreadId me = current_thread_id();
    std::lock_guard lock(clip_mutex_);
    if (open_thread_ != me) return 0;
    if (after == 0) return entries_.empty() ? 0 : entries_.front().format;
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.format == after; });
    if (it == entries_.end() || ++it == entries_.end()) return 0;
    return it->format;
}

std::optional<std::vector<std::uint8_t>> SimClipboard::get_data(ClipFormat format) {
    ThreadId me = current_thread_id();
    WindowHandle owner;
    {
        std::lock_guard lock(clip_mutex_);
        if (open_thread_ != me) return std::nullopt;
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.format == format; });
        if (it == entries_.end()) return std::nullopt;
        if (it->data) return it->data;
        owner = owner_;
    }
    if (owner == 0) return std::nullopt;
    ThreadId owner_thread = window_thread(owner);
    {
        std::lock_guard lock(clip_mutex_);
        rendering_.insert(owner_thread);
    }
    send_message(owner, kMsgRenderFormat, format, 0);
    std::lock_guard lock(clip_mutex_);
    rendering_.erase(rendering_.find(owner_thread));
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.format == format; });
    if (it == entries_.end() || !it->data) return std::nullopt;
    return it->data;
}

std::uint32_t SimClipboard::set_data(ClipFormat format, std::optional<std::vector<std::uint8_t>> data) {
    ThreadId me = current_thread_id();
    std::lock_guard lock(clip_mutex_);
    bool opened = open_thread_ == me;
    if (!opened && !rendering_.contains(me)) return kErrorClipboardNotOpen;
    // Only a window that owns the clipboard can promise a format.
    if (!data && owner_ == 0) return kErrorClipboardNotOpen;
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.format == format; });
    if (it != entries_.end()) {
        it->data = std::move(data);
    } else {
        entries_.push_back(Entry{format, std::move(data)});
    }
    if (opened) changed_ = true;
    return 0;
}

WindowHandle SimClipboard::owner() {
    std::lock_guard lock(clip_mutex_);
    return owner_;
}

ClipFormat SimClipboard::register_format(std::u16string_view name) {
    if (name.empty()) return 0;
    std::lock_guard lock(clip_mutex_);
    auto key = fold(name);
    auto it = registered_.find(key);
    if (it != registered_.end()) return it->second;
    ClipFormat id = next_format_++;
    registered_[key] = id;
    names_[id] = std::u16string(name);
    return id;
}

// --- scripting ----------------------------------------------------------------------------

void SimClipboard::hold_open_for_attempts(int count, int after_opens) {
    std::lock_guard lock(clip_mutex_);
    held_attempts_ = count;
    held_after_opens_ = after_opens;
}

void SimClipboard::set_held_open(bool held) {
    std::lock_guard lock(clip_mutex_);
    held_open_ = held;
}

void SimClipboard::fail_window_creation(bool fail) {
    std::lock_guard lock(host_mutex_);
    fail_windows_ = fail;
}

std::vector<SimClipboard::Entry> SimClipboard::contents() {
    std::lock_guard lock(clip_mutex_);
    return entries_;
}

std::vector<SimClipboard::Snapshot> SimClipboard::snapshots() {
    std::lock_guard lock(clip_mutex_);
    return snapshots_;
}

int SimClipboard::refused_opens() {
    std::lock_guard lock(clip_mutex_);
    return refused_opens_;
}

std::u16string SimClipboard::format_name(ClipFormat format) {
    std::lock_guard lock(clip_mutex_);
    auto it = names_.find(format);
    return it == names_.end() ? std::u16string() : it->second;
}

bool SimClipboard::copy_as_program(const std::vector<Entry>& entries) {
    bool opened = false;
    for (int attempt = 0; attempt < 50 && !opened; ++attempt) {
        opened = open(0);
        if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!opened) return false;
    empty();
    for (const auto& entry : entries) set_data(entry.format, entry.data);
    close();
    return true;
}

}  // namespace vexo::platform::sim
