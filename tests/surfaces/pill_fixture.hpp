#pragma once
// A fresh simulated application and pill per test, ports that record what the pill asked of the
// rest of the program, and the log captured.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictation/flags.hpp"
#include "dictation/notices.hpp"
#include "shared/prefs.hpp"
#include "support/call_log.hpp"
#include "support/log_capture.hpp"
#include "support/process_scope.hpp"
#include "support/sim_platform.hpp"
#include "support/wait.hpp"
#include "surfaces/pill.hpp"
#include "surfaces/pill_ports.hpp"

namespace vexo::surfaces {

inline const platform::Monitor kMainMonitor{"main", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true};
inline const platform::Monitor kSideMonitor{"side", {1920, 0, 2560, 1440}, {1920, 0, 2560, 1400}, 1.5, false};

class PillTest : public ::testing::Test {
protected:
    void SetUp() override {
        flags->hold_number = 1;
        sims.system.set_cursor(platform::Point{100, 100});
        sims.desktop.set_monitor_rects({kMainMonitor.bounds, kSideMonitor.bounds});
        sims.shell.set_monitors({kMainMonitor, kSideMonitor});
        app = std::static_pointer_cast<platform::sim::SimApp>(
            std::shared_ptr<platform::AppHandle>(sims.shell.builder()->build({}).value()));
        install_recording_ports();
    }
    void TearDown() override {
        // A hit watcher still running ends on an empty list before the app goes.
        {
            auto guard = the_pill->lock_hit_rects();
            guard.rects.clear();
        }
        testsupport_wait_watcher();
        // The ports call into this fixture: a watcher or posted closure still holding the pill
        // must not reach them.
        let_go_of_pill();
    }
    // Takes the ports back from the pill in use, as the program's end does: the parts that filled
    // them (the resting pill, the overlay) hold the pill in turn, and would keep each other alive.
    // Called before another pill replaces it.
    void let_go_of_pill() {
        if (the_pill) the_pill->install_ports([](PillPorts& l) { l = {}; });
    }

    std::shared_ptr<platform::sim::SimWindow> pill() {
        if (!app->window(pill_label)) the_pill->ensure_window(*app);
        return std::static_pointer_cast<platform::sim::SimWindow>(app->window(pill_label));
    }
    // Scripts the page was handed, after every posted closure ran.
    std::vector<std::string> scripts() {
        app->drain();
        return pill()->scripts();
    }
    // A new pill with the recording ports, as the program makes it (a case of a table that needs
    // the pill as it starts).
    void new_pill() {
        let_go_of_pill();
        the_pill = Pill::create(flags, testsupport::sim_platform().facilities(), timings());
        install_recording_ports();
    }
    // The pill's timings in these tests: its hit watcher looks every millisecond, and its waits are
    // kept in `waits` for the test to end.
    PillTimings timings() {
        PillTimings t;
        t.hit_watch_period = std::chrono::milliseconds(1);
        t.later = [this](std::chrono::milliseconds wait, std::function<void()> task) {
            waits.emplace_back(wait, std::move(task));
        };
        return t;
    }
    void record(std::string call) { call_log_.add(std::move(call)); }
    std::vector<std::string> calls() { return call_log_.entries(); }

    testsupport::ProcessScope<PrefsStore> fresh_prefs{prefs_store()};
    testsupport::SimPlatform& sims = testsupport::sim_platform();
    testsupport::LogCapture log;
    std::shared_ptr<platform::sim::SimApp> app;
    // The flags of the pipeline whose holds the pill shows (fresh per test), and the pill under
    // test.
    std::shared_ptr<DictationFlags> flags = std::make_shared<DictationFlags>();
    // The waits the pill asked for, in order: how long, and what runs once it is over.
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> waits;
    std::shared_ptr<Pill> the_pill = Pill::create(flags, testsupport::sim_platform().facilities(), timings());
    bool wanted = false;        // what resting_pill_wanted answers
    bool writing_cancel = false;  // what cancel_writing answers

private:
    void install_recording_ports() {
        the_pill->install_ports([this](PillPorts& l) {
            l.stop_dictation = [this](AppHandle&, hotkeys::StopHow how) {
                record(how == hotkeys::StopHow::Cancel ? "stop cancel" : "stop");
            };
            l.start_hands_free = [this](AppHandle&) { record("start hands-free"); };
            l.toggle_hands_free = [this](AppHandle&) { record("toggle hands-free"); };
            l.cancel_writing = [this] {
                record("cancel writing");
                return writing_cancel;
            };
            l.dismiss_ghost = [this](AppHandle&) { record("dismiss ghost"); };
            l.claim_overlay = [this](AppHandle&, std::optional<WindowHandle>, const PillPlacement& p, std::uint64_t hold) {
                record("claim overlay " + number_text(p.x) + " hold " + std::to_string(hold));
            };
            l.start_ghost_preview = [this](AppHandle&, const PillPlacement&, double scale, std::uint64_t) {
                record("ghost preview scale " + number_text(scale));
            };
            l.show_ghost_words = [this](AppHandle&, const std::string& text, bool polished) {
                record("ghost words " + text + (polished ? " (polished)" : ""));
            };
            l.refresh_resting_pill = [this](AppHandle&) { record("refresh rest"); };
            l.resting_pill_wanted = [this] { return wanted; };
            l.rest_reason = [] { return std::string("turned off"); };
            l.set_rest_open = [this](AppHandle&, bool open) { record(open ? "rest open" : "rest fold"); };
            l.resting_pill_anchor = [](Window&) { return std::optional<platform::Rect>(platform::Rect{10, 20, 72, 22}); };
            l.turn_off_resting_pill = [this](AppHandle&) { record("rest off"); };
            l.show_tray_panel = [this](AppHandle&, platform::Rect at, bool from_pill) {
                record("tray panel at " + std::to_string(at.x) + "," + std::to_string(at.y) +
                       (from_pill ? " from the pill" : ""));
            };
            l.start_upgrade = [this](AppHandle&) { record("upgrade"); };
            l.start_sign_in = [this](AppHandle&) { record("sign in"); };
            l.notify_once = [this](std::string_view key, std::string_view, std::string_view) {
                record("notify once " + std::string(key));
            };
        });
    }
    void testsupport_wait_watcher() {
        EXPECT_TRUE(testsupport::eventually([&] {
            app->drain();
            return !the_pill->hit_watcher_running.load();
        }));
    }

    testsupport::CallLog call_log_;
};

}  // namespace vexo::surfaces
