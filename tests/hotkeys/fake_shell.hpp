#pragma once
// A window shell stand-in for the hotkeys: global shortcuts that also claim their chord in the
// simulated hot-key registry (as the system does for a program's own shortcuts), notifications
// that can fail, recorded events to the settings window, and scriptable mutex and process runs.
#include <map>
#include <mutex>
#include <set>

#include "hotkeys/chord.hpp"
#include "hotkeys/ports.hpp"
#include "platform/sim/input_sim.hpp"

namespace vexo::hotkeys::testing {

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
        std::lock_guard lock(mutex_);
        if (handlers_.erase(std::string(text)) == 0) return;
        if (auto combo = combo_of(text)) input_.release_own_shortcut(combo->first, combo->second);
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
