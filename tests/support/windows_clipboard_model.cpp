/*
 * Models the Windows clipboard over MessageWindows: one mutex guards the opener thread, owner,
 * ordered entries and scripted failures, and it is always released before a message is sent.
 * Promised formats (entries without data) are rendered by a blocking send of kMsgRenderFormat to
 * the owner, whose thread may then set data without opening; an owner window being destroyed gets
 * kMsgRenderAllFormats through the host's hook. Each change is recorded as a Snapshot when the
 * opener closes or an owner dies. Applications on the simulated desktop read it through hold,
 * read_text or read_html, and let_go, which map to open, get_data and close.
 */
#include "support/windows_clipboard_model.hpp"

#include <algorithm>
#include <chrono>

#include "base/utf16.hpp"

namespace vexo::testsupport {

using namespace platform::windows_desktop;

namespace {

// Registered format names compare without regard to ASCII case, as on Windows.
std::u16string fold(std::u16string_view name) {
    // Only A to Z are folded; other units stay as they are.
    std::u16string out(name);
    for (auto& unit : out)
        if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
    return out;
}

}  // namespace

// Units are little-endian byte pairs: {0x48,0,0x69,0,0,0} gives "Hi". A trailing odd byte is
// dropped.
std::string text_of_unicode_data(const std::vector<std::uint8_t>& data) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) break;
        units += unit;
    }
    return utf16_to_utf8(units);
}

// The host calls before_destroy for every window just before it goes.
WindowsClipboardModel::WindowsClipboardModel()
    : host_([this](WindowHandle window, const WindowProc& proc) { before_destroy(window, proc); }) {}

// The owner window goes while the clipboard it writes to is still here.
WindowsClipboardModel::~WindowsClipboardModel() { end_owner_window(); }

// --- message host -------------------------------------------------------------------------

ThreadId WindowsClipboardModel::current_thread_id() { return host_.current_thread_id(); }

bool WindowsClipboardModel::register_window_class(std::u16string_view class_name, WindowProc proc) {
    return host_.register_window_class(class_name, std::move(proc));
}

// Only the scripted failure is read under the lock; the window itself is made outside it.
WindowHandle WindowsClipboardModel::create_message_window(std::u16string_view class_name, std::u16string_view title) {
    {
        std::lock_guard lock(clip_mutex_);
        if (fail_windows_) return 0;
    }
    return host_.create_message_window(class_name, title);
}

bool WindowsClipboardModel::destroy_window(WindowHandle window) { return host_.destroy_window(window); }

int WindowsClipboardModel::get_message(WindowMessage& out) { return host_.get_message(out); }

std::intptr_t WindowsClipboardModel::dispatch_message(const WindowMessage& message) { return host_.dispatch_message(message); }

std::intptr_t WindowsClipboardModel::send_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                         std::intptr_t lparam) {
    return host_.send_message(window, message, wparam, lparam);
}

bool WindowsClipboardModel::post_thread_message(ThreadId thread, std::uint32_t message, std::uintptr_t wparam,
                                       std::intptr_t lparam) {
    return host_.post_thread_message(thread, message, wparam, lparam);
}

// On the window's own thread: the owner going away gets one chance to turn its promises into data.
void WindowsClipboardModel::before_destroy(WindowHandle window, const WindowProc& proc) {
    bool owning;
    {
        std::lock_guard lock(clip_mutex_);
        owning = owner_ == window;
    }
    if (owning) proc(window, kMsgRenderAllFormats, 0, 0);
    std::lock_guard lock(clip_mutex_);
    // Checked again, as the owner can change while the lock was released; promises still
    // unrendered are dropped.
    if (owner_ == window) {
        owner_ = 0;
        std::erase_if(entries_, [](const Entry& e) { return !e.data; });
        snapshot_locked();
    }
}

// --- clipboard ----------------------------------------------------------------------------

void WindowsClipboardModel::snapshot_locked() { snapshots_.push_back(Snapshot{entries_, owner_}); }

// Scripted refusals come first: with hold_open_for_attempts(2, 1) the first open succeeds, the
// next two fail and the fourth succeeds. Each refusal is counted.
bool WindowsClipboardModel::open(WindowHandle owner) {
    ThreadId me = current_thread_id();
    std::lock_guard lock(clip_mutex_);
    if (held_open_ || (held_attempts_ > 0 && held_after_opens_ == 0)) {
        if (held_attempts_ > 0 && held_after_opens_ == 0) --held_attempts_;
        ++refused_opens_;
        return false;
    }
    // The thread that already has it open may open again; any other thread is refused.
    if (open_thread_ && *open_thread_ != me) {
        ++refused_opens_;
        return false;
    }
    open_thread_ = me;
    open_window_ = owner;
    if (held_after_opens_ > 0) --held_after_opens_;
    return true;
}

// Only the opening thread can close; a snapshot is recorded only when empty or set_data changed
// something.
bool WindowsClipboardModel::close() {
    ThreadId me = current_thread_id();
    std::lock_guard lock(clip_mutex_);
    if (open_thread_ != me) return false;
    open_thread_.reset();
    open_window_ = 0;
    if (changed_) snapshot_locked();
    changed_ = false;
    return true;
}

// The opener's window becomes the owner, so an opener with window 0 leaves no owner.
bool WindowsClipboardModel::empty() {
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

// After 0 it answers the first format, after a format the next one in the order they were set, and
// 0 at the end or for a format not present.
ClipFormat WindowsClipboardModel::enum_formats(ClipFormat after) {
    ThreadId me = current_thread_id();
    std::lock_guard lock(clip_mutex_);
    if (open_thread_ != me) return 0;
    if (after == 0) return entries_.empty() ? 0 : entries_.front().format;
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.format == after; });
    if (it == entries_.end() || ++it == entries_.end()) return 0;
    return it->format;
}

// Fails unless the caller has it open; a promised entry is rendered by sending to the owner
// without the lock held.
std::optional<std::vector<std::uint8_t>> WindowsClipboardModel::get_data(ClipFormat format) {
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
    ThreadId owner_thread = host_.window_thread(owner);
    {
        std::lock_guard lock(clip_mutex_);
        // While the owner's thread renders, set_data accepts its calls without it opening; a
        // multiset, as the same thread may render more than once at a time.
        rendering_.insert(owner_thread);
    }
    send_message(owner, kMsgRenderFormat, format, 0);
    std::lock_guard lock(clip_mutex_);
    // Erases one occurrence only, leaving any other render by the same thread in place.
    rendering_.erase(rendering_.find(owner_thread));
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.format == format; });
    // An owner that did not render leaves the entry empty, and nothing is answered.
    if (it == entries_.end() || !it->data) return std::nullopt;
    return it->data;
}

// Returns 0 on success. A present format keeps its position and gets the new data; a new one goes
// last.
std::uint32_t WindowsClipboardModel::set_data(ClipFormat format, std::optional<std::vector<std::uint8_t>> data) {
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
    // A render from the owner's thread records no snapshot of its own.
    if (opened) changed_ = true;
    return 0;
}

WindowHandle WindowsClipboardModel::owner() {
    std::lock_guard lock(clip_mutex_);
    return owner_;
}

// Names are looked up case-folded, so "html format" answers the id of "HTML Format"; ids count up
// from kClipFirstRegistered, the first spelling is the stored name, and an empty name gets 0.
ClipFormat WindowsClipboardModel::register_format(std::u16string_view name) {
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

// --- an application's paste ----------------------------------------------------------------

bool WindowsClipboardModel::hold(std::uintptr_t) { return open(0); }

std::optional<std::string> WindowsClipboardModel::read_text(std::uintptr_t) {
    auto data = get_data(kClipUnicodeText);
    if (!data) return std::nullopt;
    return text_of_unicode_data(*data);
}

// Treated as bytes; one trailing NUL is dropped.
std::optional<std::string> WindowsClipboardModel::read_html(std::uintptr_t) {
    auto data = get_data(register_format(u"HTML Format"));
    if (!data) return std::nullopt;
    std::string html(data->begin(), data->end());
    if (!html.empty() && html.back() == '\0') html.pop_back();
    return html;
}

void WindowsClipboardModel::let_go(std::uintptr_t) { close(); }

// --- scripting ----------------------------------------------------------------------------

void WindowsClipboardModel::hold_open_for_attempts(int count, int after_opens) {
    // Replaces any earlier script rather than adding to it.
    std::lock_guard lock(clip_mutex_);
    held_attempts_ = count;
    held_after_opens_ = after_opens;
}

void WindowsClipboardModel::set_held_open(bool held) {
    std::lock_guard lock(clip_mutex_);
    held_open_ = held;
}

void WindowsClipboardModel::fail_window_creation(bool fail) {
    std::lock_guard lock(clip_mutex_);
    fail_windows_ = fail;
}

// A copy, so promises stay unrendered.
std::vector<WindowsClipboardModel::Entry> WindowsClipboardModel::contents() {
    std::lock_guard lock(clip_mutex_);
    return entries_;
}

std::vector<WindowsClipboardModel::Snapshot> WindowsClipboardModel::snapshots() {
    std::lock_guard lock(clip_mutex_);
    return snapshots_;
}

int WindowsClipboardModel::refused_opens() {
    std::lock_guard lock(clip_mutex_);
    return refused_opens_;
}

std::u16string WindowsClipboardModel::format_name(ClipFormat format) {
    std::lock_guard lock(clip_mutex_);
    auto it = names_.find(format);
    return it == names_.end() ? std::u16string() : it->second;
}

// Tries to open up to 50 times, 5 ms apart, about a quarter second. Opening with window 0 leaves
// no owner after empty, so set_data refuses entries without data.
bool WindowsClipboardModel::copy_as_program(const std::vector<Entry>& entries) {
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

}  // namespace vexo::testsupport
