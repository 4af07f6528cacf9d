#include "platform/sim/sim_desktop.hpp"

#include <algorithm>
#include <chrono>

#include "base/utf16.hpp"

namespace vexo::platform::sim {
namespace {

constexpr std::uint16_t kVkControl = 0x11, kVkV = 0x56;

std::u16string units_of(const std::vector<std::uint8_t>& bytes) {
    std::u16string out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char16_t unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (unit == 0) break;
        out += unit;
    }
    return out;
}

}  // namespace

SimDesktop::SimDesktop(Clipboard& clipboard, ProcessId own_process) : clipboard_(clipboard), own_process_(own_process) {}

SimDesktop::~SimDesktop() {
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
    if (refuse_foreground_ || it == windows_.end() || it->second.parent != 0) return false;
    foreground_ = window;
    std::erase(z_order_, window);
    z_order_.insert(z_order_.begin(), window);
    return true;
}

void SimDesktop::enum_windows(const std::function<bool(WindowHandle)>& visit) {
    std::vector<WindowHandle> order;
    {
        std::lock_guard lock(mutex_);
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
    return it == windows_.end() ? 0 : static_cast<int>(utf8_to_utf16(it->second.facts.title).size());
}

std::u16string SimDesktop::class_name(WindowHandle window, std::size_t max_units) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end() || max_units == 0) return {};
    auto name = utf8_to_utf16(it->second.facts.class_name);
    if (name.size() > max_units - 1) name.resize(max_units - 1);
    return name;
}

std::optional<WindowHandle> SimDesktop::gui_thread_focus(ThreadId thread) {
    std::lock_guard lock(mutex_);
    if (thread == 0) return std::nullopt;
    for (auto& [handle, state] : windows_)
        if (state.thread == thread && state.parent == 0 && state.control != 0) return state.control;
    return WindowHandle{0};
}

Result<bool> SimDesktop::focused_element_is_password() {
    std::lock_guard lock(mutex_);
    if (uia_unreachable_) return fail("the automation client could not be made");
    auto it = windows_.find(foreground_);
    if (it == windows_.end() || it->second.control == 0) return fail("no focused element");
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
        const std::int64_t dx = std::min<std::int64_t>(w.x + w.width, m.x + m.width) - std::max(w.x, m.x);
        const std::int64_t dy = std::min<std::int64_t>(w.y + w.height, m.y + m.height) - std::max(w.y, m.y);
        if (dx > 0 && dy > 0 && dx * dy > best_area) {
            best_area = dx * dy;
            best = m;
        }
    }
    return best;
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
    keyboard.set_synth_listener([this](const KeyInput& event) { on_synthesized(event); });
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
            if (!up && front != windows_.end()) front->second.document += static_cast<char16_t>(event.scan);
            return;
        }
        if (event.vk == kVkControl || event.vk == 0xA2 || event.vk == 0xA3) synth_control_ = !up;
        restick = up && stuck_.contains(event.vk);
        bool control = synth_control_ || (keyboard && keyboard->key_down(kVkControl));
        if (!up && event.vk == kVkV && control && front != windows_.end()) {
            ++front->second.paste_keys;
            if (front->second.app.paste_delay_ms) paste.emplace(front->first, front->second.app);
        }
    }
    if (restick && keyboard) keyboard->set_key_state(event.vk, true);
    if (paste) paste_into(paste->first, paste->second);
}

// The application reads the clipboard on a thread of its own, as a real one does from its loop.
void SimDesktop::paste_into(WindowHandle window, SimPasteApp app) {
    std::lock_guard lock(mutex_);
    ++reads_running_;
    readers_.emplace_back([this, window, app] {
        std::this_thread::sleep_for(std::chrono::milliseconds(*app.paste_delay_ms));
        bool opened = false;
        for (int attempt = 0; attempt < 5 && !opened; ++attempt) {
            opened = clipboard_.open(0);
            if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::u16string text;
        std::optional<std::string> html;
        if (opened) {
            if (auto data = clipboard_.get_data(kClipUnicodeText)) text = units_of(*data);
            if (app.reads_html) {
                if (auto data = clipboard_.get_data(clipboard_.register_format(u"HTML Format"))) {
                    html.emplace(data->begin(), data->end());
                    if (!html->empty() && html->back() == '\0') html->pop_back();
                }
            }
            clipboard_.close();
        }
        std::lock_guard done(mutex_);
        auto& state = windows_[window];
        state.document += text;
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
    next_window_ += 4;
    auto& state = windows_[handle];
    state.facts = window;
    state.thread = next_thread_++;
    z_order_.insert(z_order_.begin(), handle);
    return handle;
}

WindowHandle SimDesktop::focus_control(WindowHandle window, const SimControl& control) {
    std::lock_guard lock(mutex_);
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
    if (window != 0) {
        std::erase(z_order_, window);
        z_order_.insert(z_order_.begin(), window);
    }
}

void SimDesktop::refuse_foreground(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_foreground_ = refuse;
}

void SimDesktop::uia_unreachable(bool unreachable) {
    std::lock_guard lock(mutex_);
    uia_unreachable_ = unreachable;
}

std::string SimDesktop::text_of(WindowHandle window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it == windows_.end() ? std::string() : utf16_to_utf8(it->second.document);
}

std::vector<std::string> SimDesktop::html_pastes_of(WindowHandle window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it == windows_.end() ? std::vector<std::string>{} : it->second.html;
}

int SimDesktop::paste_keys_of(WindowHandle window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it == windows_.end() ? 0 : it->second.paste_keys;
}

void SimDesktop::wait_reads() {
    std::unique_lock lock(mutex_);
    reads_done_.wait(lock, [&] { return reads_running_ == 0; });
}

}  // namespace vexo::platform::sim
