#pragma once
// A clean session and a fresh simulated application per test with a new tray panel and its window
// made, a fake clock and a scripted keyboard for the panel's watcher and the quit, and ports that
// record what the tray asked of the rest of the program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "account/session_tokens.hpp"
#include "dictation/flags.hpp"
#include "dictation/offline.hpp"
#include "shared/follow_ups.hpp"
#include "shared/prefs.hpp"
#include "support/call_log.hpp"
#include "support/log_capture.hpp"
#include "support/session_fixture.hpp"
#include "support/sim_platform.hpp"
#include "support/tokens.hpp"
#include "support/wait.hpp"
#include "surfaces/pill_ports.hpp"
#include "surfaces/tray.hpp"
#include "surfaces/tray_window.hpp"

namespace vexo::surfaces {

inline const platform::Monitor kTrayMain{"main", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true};
inline const platform::Monitor kTraySide{"side", {1920, 0, 2560, 1440}, {1920, 0, 2560, 1400}, 1.5, false};

class TrayTest : public testsupport::SessionTest {
protected:
    void SetUp() override {
        online = true;
        flags->hold_number = 1;
        sims.shell.set_monitors({kTrayMain, kTraySide});
        sims.desktop.set_monitor_rects({kTrayMain.bounds, kTraySide.bounds});
        sims.desktop.bring_to_front(0);
        app = std::static_pointer_cast<platform::sim::SimApp>(
            std::shared_ptr<platform::AppHandle>(sims.shell.builder()->build({}).value()));
        the_panel = TrayPanel::create({
            .key_down = [this](std::uint16_t vk) {
                std::lock_guard guard(lock_);
                return keys_[vk];
            },
            .cursor = [this]() -> Result<platform::Point> {
                std::lock_guard guard(lock_);
                return cursor_;
            },
            .now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms.load())); },
            .sleep = [this](std::chrono::milliseconds ms) {
                clock_ms += ms.count();
                ++sleeps;
                // Real time passes too, so the threads that drive the test get their turn.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            },
            .stop_dictation = [this] {
                record("stop");
                if (on_stop) on_stop();
            },
            .toggle_hands_free = [this] { record("toggle hands-free"); },
            .dictation_flags = flags,
            .facilities = sims.facilities(),
        });
        ASSERT_TRUE(the_panel->make(*app));
        install_recording_ports();
    }
    void TearDown() override {
        // A watcher still running ends at its next pass once the panel is hidden.
        the_panel->shown = false;
        EXPECT_TRUE(testsupport::eventually([this] { return the_panel->watchers.load() == 0; }));
    }

    std::shared_ptr<platform::sim::SimWindow> panel() {
        return std::static_pointer_cast<platform::sim::SimWindow>(app->window(tray_label));
    }
    void press(std::uint16_t vk, bool down) {
        std::lock_guard guard(lock_);
        keys_[vk] = down;
    }
    // Lets the panel's watcher take at least one full look at the keys as they are now.
    void let_watcher_look() {
        const int seen = sleeps.load();
        ASSERT_TRUE(testsupport::eventually([&] { return sleeps.load() >= seen + 2; }));
    }
    void point_at(platform::Point at) {
        std::lock_guard guard(lock_);
        cursor_ = at;
    }
    void lose_cursor() {
        std::lock_guard guard(lock_);
        cursor_ = fail("the cursor cannot be read");
    }
    // Runs what the panel posted to the main thread.
    void drain() { app->drain(); }
    // Opens the panel from the tray at an icon in the main monitor's bottom-right corner.
    void open_panel(Anchor at = {1800, 1048, 24, 24}, Opener from = Opener::Tray) {
        the_panel->show(*app, at, from);
        drain();
    }
    void sign_in(std::string_view email = "ada@example.test") {
        ASSERT_TRUE(store_session_tokens(testsupport::jwt_expiring_in(3600, email), std::string("refresh")));
    }
    void record(std::string call) { call_log_.add(std::move(call)); }
    std::vector<std::string> calls() { return call_log_.entries(); }

    testsupport::SimPlatform& sims = testsupport::sim_platform();
    testsupport::LogCapture log;
    std::shared_ptr<platform::sim::SimApp> app;
    // The panel under test, on the scripted keyboard and the fake clock, and the pill whose ports
    // it reaches.
    // The flags of the pipeline whose hold both show (fresh per test).
    std::shared_ptr<DictationFlags> flags = std::make_shared<DictationFlags>();
    std::shared_ptr<TrayPanel> the_panel;
    std::shared_ptr<Pill> the_pill = Pill::create(flags, testsupport::sim_platform().facilities());
    std::atomic<std::int64_t> clock_ms{1'000'000};
    std::atomic<int> sleeps{0};
    // What the ports answer.
    std::optional<std::string> cached_plan;
    std::optional<Json> cached_words;
    // Runs inside the stop port (the hold's end), on the quit thread.
    std::function<void()> on_stop;

private:
    void install_recording_ports() {
        the_pill->install_ports([this](PillPorts& l) {
            l.refresh_resting_pill = [this](AppHandle&) { record("refresh rest"); };
        });
        the_panel->install_ports([this](TrayPanelPorts& l) {
            l.cached_plan_and_words = [this] { return std::pair(cached_plan, cached_words); };
            l.paste_last = [this] { record("paste last"); };
            l.week_words = [] { return std::uint64_t{0}; };
        });
    }

    std::mutex lock_;
    std::map<std::uint16_t, bool> keys_;
    Result<platform::Point> cursor_ = platform::Point{0, 0};
    testsupport::CallLog call_log_;
};

}  // namespace vexo::surfaces
