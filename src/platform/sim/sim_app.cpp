#include "platform/sim/sim_shell.hpp"

namespace vexo::platform::sim {

SimApp::SimApp(Parts parts) : parts_(std::move(parts)) {
    // With no monitors given, one built-in monitor is added, so centering in `create_window` and
    // the monitor queries always have something to work on until `set_monitors` replaces the list.
    if (parts_.monitors.empty()) {
        parts_.monitors.push_back({"sim-1", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true});
    }
}

void SimApp::set_main_thread(std::thread::id id) {
    std::lock_guard g(lock_);
    main_thread_ = id;
}

const ShellConfig& SimApp::config() const { return parts_.config; }

Result<std::filesystem::path> SimApp::app_data_dir() const {
    // Without a base folder there is no path to give; otherwise the config's identifier becomes a
    // subfolder of the base.
    if (!parts_.app_data_base) return fail("the app data folder is unknown");
    return *parts_.app_data_base / parts_.config.identifier;
}

std::optional<int> SimApp::exit_code() const {
    std::lock_guard g(lock_);
    return exit_code_;
}

// The event loop.

int SimApp::run() {
    {
        std::lock_guard g(lock_);
        // `run` claims the calling thread as main, overwriting whatever `set_main_thread` stored
        // earlier.
        main_thread_ = std::this_thread::get_id();
    }
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock g(lock_);
            // The predicate also guards against spurious wakeups: the loop only goes on once there
            // is an exit code or a task.
            wake_.wait(g, [&] { return exit_code_.has_value() || !tasks_.empty(); });
            // Closures posted before the exit request still run, in order: only an empty queue ends the loop.
            if (exit_code_ && tasks_.empty()) return *exit_code_;
            // The closure is moved out and popped under the lock but run outside it. A task may
            // then post, request exit or call any other locked method, which the non-recursive
            // mutex would otherwise deadlock on.
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

void SimApp::request_exit(int code) {
    // Notified under the lock: whoever reads the exit code afterwards may destroy the application.
    std::lock_guard g(lock_);
    // The first exit code wins; later requests keep it but still notify.
    if (!exit_code_) exit_code_ = code;
    wake_.notify_all();
}

bool SimApp::on_main_thread() const {
    std::lock_guard g(lock_);
    // A default-constructed thread id matches no running thread, so this is false everywhere until
    // `run` or `set_main_thread` records one.
    return std::this_thread::get_id() == main_thread_;
}

void SimApp::post(std::function<void()> task) {
    {
        std::lock_guard g(lock_);
        tasks_.push_back(std::move(task));
    }
    // Notifying after the lock is released lets the woken loop take the lock at once.
    wake_.notify_all();
}

// `drain` runs queued closures on the caller's thread, including ones they post themselves, until
// the queue is empty. It ignores any exit request.
void SimApp::drain() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard g(lock_);
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

// The pages' command calls and a second start.

void SimApp::invoke(CommandCall call, CommandReply reply) {
    // A refusal hook that returns a message turns the call into a failed reply, and the command
    // handler never sees it.
    if (const auto& refuse = parts_.config.refuse_call) {
        if (auto refusal = refuse(call)) {
            reply(fail(*refusal));
            return;
        }
    }
    if (call.name.starts_with("plugin:")) {
        // The shell's own facilities answer these; the sim has nothing to say back.
        reply(Json(nullptr));
        return;
    }
    if (!parts_.commands) {
        reply(fail("no command handler"));
        return;
    }
    // The handler takes ownership of the call and of the reply, and answers through the reply
    // itself.
    parts_.commands(*this, std::move(call), std::move(reply));
}

void SimApp::second_launch(std::vector<std::string> args, std::string cwd) {
    // Without a handler the second launch is dropped silently.
    if (parts_.on_second_launch) parts_.on_second_launch(*this, std::move(args), std::move(cwd));
}

// Windows and monitors.

void SimApp::refuse_windows(std::optional<std::string> error) {
    std::lock_guard g(lock_);
    window_error_ = std::move(error);
}

Result<std::shared_ptr<Window>> SimApp::create_window(WindowSpec spec) {
    std::lock_guard g(lock_);
    // An error set through `refuse_windows` fails every creation until it is cleared with an empty
    // optional.
    if (window_error_) return fail(*window_error_);
    if (spec.label.empty()) return fail("a window needs a label");
    auto it = windows_.find(spec.label);
    // Only an open window blocks its label; a closed one is replaced by `insert_or_assign` below.
    if (it != windows_.end() && !it->second->closed())
        return fail("a window with label `" + spec.label + "` already exists");
    auto window = std::make_shared<SimWindow>(std::move(spec));
    if (window->spec().centered && !parts_.monitors.empty()) {
        // The last monitor flagged primary is used, or the first monitor when none is flagged.
        const Monitor* primary = &parts_.monitors.front();
        for (auto& m : parts_.monitors)
            if (m.primary) primary = &m;
        // The logical inner size is scaled to physical pixels and centered in the work area. At
        // scale 1.0, an 800x600 window in a 0,0,1920,1040 work area lands at (560, 220).
        auto w = static_cast<std::int32_t>(window->spec().inner_size.width * primary->scale);
        auto h = static_cast<std::int32_t>(window->spec().inner_size.height * primary->scale);
        (void)window->set_position({primary->work_area.x + (primary->work_area.width - w) / 2,
                                    primary->work_area.y + (primary->work_area.height - h) / 2});
        window->set_scale(primary->scale);
    }
    windows_.insert_or_assign(window->label(), window);
    return std::shared_ptr<Window>(window);
}

std::shared_ptr<Window> SimApp::window(std::string_view label) {
    std::lock_guard g(lock_);
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second->closed()) return nullptr;
    return it->second;
}

std::vector<std::string> SimApp::window_labels() {
    std::lock_guard g(lock_);
    std::vector<std::string> out;
    for (auto& [label, w] : windows_)
        if (!w->closed()) out.push_back(label);
    return out;
}

Result<void> SimApp::emit_all(std::string event, Json payload) {
    std::vector<std::shared_ptr<SimWindow>> all;
    {
        std::lock_guard g(lock_);
        // Windows are collected under the lock and emitted to outside it, so an event handler may
        // call back into the application. Emit errors are ignored and the result is always
        // success.
        for (auto& [label, w] : windows_) all.push_back(w);
    }
    for (auto& w : all)
        if (!w->closed()) (void)w->emit(event, payload);
    return {};
}

void SimApp::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard g(lock_);
    parts_.monitors = std::move(monitors);
}

std::vector<Monitor> SimApp::monitors() {
    std::lock_guard g(lock_);
    return parts_.monitors;
}

std::optional<Monitor> SimApp::monitor_at(Point physical) {
    std::lock_guard g(lock_);
    // The first monitor whose physical bounds contain the point wins when monitors overlap.
    for (auto& m : parts_.monitors)
        if (m.bounds.contains(physical)) return m;
    return std::nullopt;
}

std::optional<Monitor> SimApp::primary_monitor() {
    std::lock_guard g(lock_);
    for (auto& m : parts_.monitors)
        if (m.primary) return m;
    return std::nullopt;
}

}  // namespace vexo::platform::sim
