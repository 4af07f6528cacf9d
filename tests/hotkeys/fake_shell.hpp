#pragma once
// A window shell stand-in for the hotkeys: global shortcuts that also claim their chord in the
// simulated hot-key registry (as the system does for a program's own shortcuts), optionally kept
// on a main thread of their own as the desktop's are, notifications that can fail, recorded events
// to the settings window, and scriptable mutex and process runs.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "hotkeys/chord.hpp"
#include "hotkeys/ports.hpp"
#include "platform/sim/input_sim.hpp"

namespace vexo::hotkeys::testing {

// The window shell's main thread, as the desktop's: a call made from another thread is handed to
// it and waited for. A hand-over it has not taken up within `give_up` is withdrawn and counted, so
// a test sees a thread that waited on a blocked main thread instead of hanging with it.
class FakeMainThread {
public:
    explicit FakeMainThread(std::chrono::milliseconds give_up) : give_up_(give_up), thread_([this] { loop(); }) {}
    ~FakeMainThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    bool here() const { return std::this_thread::get_id() == thread_.get_id(); }
    // Runs `task` on the main thread and waits for it; false when it was withdrawn unrun.
    bool run(std::function<void()> task) {
        if (here()) {
            task();
            return true;
        }
        auto handed = std::make_shared<Handover>(std::move(task));
        std::unique_lock lock(mutex_);
        queue_.push_back(handed);
        cv_.notify_all();
        if (!cv_.wait_for(lock, give_up_, [&] { return handed->state != Handover::Queued; })) {
            std::erase(queue_, handed);
            ++withdrawn_;
            return false;
        }
        cv_.wait(lock, [&] { return handed->state == Handover::Done; });
        return true;
    }
    // Hand-overs not taken up yet: threads waiting for the main thread.
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }
    std::size_t withdrawn() {
        std::lock_guard lock(mutex_);
        return withdrawn_;
    }

private:
    struct Handover {
        explicit Handover(std::function<void()> t) : task(std::move(t)) {}
        std::function<void()> task;
        enum { Queued, Running, Done } state = Queued;
    };
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            auto handed = queue_.front();
            queue_.pop_front();
            handed->state = Handover::Running;
            lock.unlock();
            handed->task();
            lock.lock();
            handed->state = Handover::Done;
            cv_.notify_all();
        }
    }

    const std::chrono::milliseconds give_up_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Handover>> queue_;
    std::size_t withdrawn_ = 0;
    bool stopping_ = false;
    std::thread thread_;  // last: the loop starts with everything above made
};

class FakeShell final : public HotkeysShell {
public:
    explicit FakeShell(platform::sim::SimInput& input) : input_(input) {}

    bool shortcut_parses(std::string_view text) override {
        std::lock_guard lock(mutex_);
        if (unparsable.contains(std::string(text))) return false;
        auto chord = parse_chord(text);
        return chord && chord->key;
    }
    bool register_shortcut(std::string_view text, std::function<void(bool)> handler) override {
        if (main && !main->here()) {
            bool ok = false;
            main->run([&] { ok = register_shortcut(text, std::move(handler)); });
            return ok;
        }
        {
            std::lock_guard lock(mutex_);
            if (refuse.contains(std::string(text))) return false;
        }
        auto combo = combo_of(text);
        if (!combo || !input_.claim_own_shortcut(combo->first, combo->second)) return false;
        std::lock_guard lock(mutex_);
        handlers_[std::string(text)] = std::move(handler);
        return true;
    }
    void unregister_shortcut(std::string_view text) override {
        if (main && !main->here()) {
            main->run([&] { unregister_shortcut(text); });
            return;
        }
        std::lock_guard lock(mutex_);
        if (handlers_.erase(std::string(text)) == 0) return;
        if (auto combo = combo_of(text)) input_.release_own_shortcut(combo->first, combo->second);
    }
    void on_shortcuts_thread(std::function<void()> task) override {
        if (main) main->run(std::move(task));
        else task();
    }
    bool notify(std::string_view title, std::string_view body) override {
        std::lock_guard lock(mutex_);
        if (!notify_ok) return false;
        notifications.push_back(std::string(title) + " | " + std::string(body));
        return true;
    }
    bool toast(std::string_view, std::string_view title, std::string_view body, std::string_view button,
               std::string_view, std::function<void()> on_activate) override {
        std::lock_guard lock(mutex_);
        if (!toast_ok) return false;
        toasts.push_back(std::string(title) + " | " + std::string(body) + " | " + std::string(button));
        activate = std::move(on_activate);
        return true;
    }
    void emit_to_settings(std::string_view event, const Json& payload) override {
        std::lock_guard lock(mutex_);
        events.emplace_back(std::string(event), payload);
    }
    std::optional<bool> settings_focused() override {
        std::lock_guard lock(mutex_);
        return focused;
    }
    MutexOutcome create_named_mutex(std::string_view name) override {
        if (on_named_mutex) on_named_mutex();
        std::lock_guard lock(mutex_);
        mutex_name = std::string(name);
        return mutex_outcome;
    }
    Result<std::string> run_hidden(std::string_view program, const std::vector<std::string>& args) override {
        std::lock_guard lock(mutex_);
        std::string line(program);
        for (const auto& a : args) line += " [" + a + "]";
        runs.push_back(line);
        return run_answer;
    }
    void open_keys_settings() override { ++opened_keys; }

    // Delivers a press or release of a registered shortcut, as the facility would.
    bool press(std::string_view text, bool pressed) {
        std::function<void(bool)> handler;
        {
            std::lock_guard lock(mutex_);
            auto it = handlers_.find(std::string(text));
            if (it == handlers_.end()) return false;
            handler = it->second;
        }
        handler(pressed);
        return true;
    }
    std::vector<std::string> registered() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [text, h] : handlers_) out.push_back(text);
        return out;
    }
    std::vector<std::pair<std::string, Json>> events_named(std::string_view name) {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<std::string, Json>> out;
        for (const auto& e : events)
            if (e.first == name) out.push_back(e);
        return out;
    }

    // Combination flags of a chord text for the hot-key registry.
    static std::optional<std::pair<std::uint32_t, std::uint16_t>> combo_of(std::string_view text) {
        auto chord = parse_chord(text);
        if (!chord || !chord->key) return std::nullopt;
        auto vk = vk_of_key_name(*chord->key);
        if (!vk) return std::nullopt;
        std::uint32_t flags = 0;
        if (chord->mods & mod::ctrl) flags |= platform::kModControl;
        if (chord->mods & mod::alt) flags |= platform::kModAlt;
        if (chord->mods & mod::shift) flags |= platform::kModShift;
        if (chord->mods & mod::super) flags |= platform::kModWin;
        return std::pair{flags, *vk};
    }

    bool notify_ok = true;
    bool toast_ok = true;
    std::optional<bool> focused;  // none: no settings window
    MutexOutcome mutex_outcome = MutexOutcome::Created;
    Result<std::string> run_answer = std::string();
    std::set<std::string> unparsable;
    std::set<std::string> refuse;  // the facility refuses these
    // None: every call runs on its caller's thread. Made before the service, ended after it.
    std::unique_ptr<FakeMainThread> main;
    std::function<void()> on_named_mutex;  // runs in the start, once its saved state is read

    std::vector<std::string> notifications;
    std::vector<std::string> toasts;
    std::function<void()> activate;
    std::vector<std::pair<std::string, Json>> events;
    std::vector<std::string> runs;
    std::string mutex_name;
    int opened_keys = 0;

private:
    platform::sim::SimInput& input_;
    std::mutex mutex_;
    std::map<std::string, std::function<void(bool)>> handlers_;
};

}  // namespace vexo::hotkeys::testing
