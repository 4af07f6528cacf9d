// The whole program on a fresh profile: start-up and set-up over the real subsystems on the
// simulated desktop, against the stand-in service; then one dictation with the dictation keys held on
// the simulated keyboard while the simulated microphone plays, typed into a focused application, and
// the quit from the tray menu; and the keys that come while a slow microphone opens. Each runs in a
// process of its own (the platform and the process-wide values are set once per process).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "account/session_tokens.hpp"
#include "app/startup.hpp"
#include "base/files.hpp"
#include "base/url.hpp"
#include "devservice/devservice.hpp"
#include "devservice/routes.hpp"
#include "devservice/speech_socket.hpp"
#include "platform/platform.hpp"
#include "platform/sim/input_sim.hpp"
#include "platform/sim/process_platform.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/sim/sim_system.hpp"
#include "shared/helpers.hpp"
#include "shared/process_values.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/tokens.hpp"
#include "support/wait.hpp"

namespace vexo {
namespace {

using namespace std::chrono_literals;
namespace sim = platform::sim;

constexpr std::uint16_t kLCtrl = 0xA2, kLWin = 0x5B, kEsc = 0x1B;

// A failed step: says which on standard error and ends the process (the death test reads it).
[[noreturn]] void stop_at(const char* step, const testsupport::LogCapture& log) {
    std::fprintf(stderr, "failed at: %s\n", step);
    for (const auto& line : log.lines()) std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

// The whole program's surroundings, made inside the death test's process: the stand-in service,
// a signed-in fresh profile, spoken words on the simulated microphone and an editor in front to
// receive them.
struct ProgramWorld {
    explicit ProgramWorld(const testsupport::TempDir& dir) : dir(dir) {
        devservice::install_routes(service);
        if (!service.start()) stop_at("the stand-in service", log);
        set_origins_for_tests(service.base_url(), service.base_url());
        name_control_plane(*parse_url(service.base_url()));  // as start-up names it; the tokens need it
        app_folders().install(std::make_shared<AppFolders>(AppFolders::all_in(dir.path() / "local" / "Vexo Dictation")));

        auto* system = new sim::SimSystem();
        system->set_args({"exe"});
        shell = new sim::SimShell();
        shell->set_app_data_base(dir.path() / "roaming");
        bundle = sim::process_platform_bundle(system, shell);
        platform::install_platform(bundle);
        if (auto stored = store_session_tokens(testsupport::jwt_expiring_in(3600), std::string("rt-e2e")); !stored) {
            std::fprintf(stderr, "%s\n", stored.error().c_str());
            stop_at("signing in", log);
        }

        const auto wav = dir.path() / "spoken.wav";
        const std::string speak =
            "espeak-ng -s 150 -w '" + wav.string() + "' 'Hello from the whole program. These words are read aloud.'";
        if (std::system(speak.c_str()) != 0) stop_at("espeak-ng", log);
        auto clip = sim::read_wav(wav.string());
        if (!clip) stop_at("reading the spoken clip", log);
        auto* audio = static_cast<sim::SimAudio*>(bundle.audio);
        mic = std::make_shared<sim::SimMicrophone>(
            "Desk mic", platform::AudioConfig{clip->channels, clip->rate, platform::SampleFormat::f32});
        mic->set_signal(clip->samples);
        audio->remove_all_devices();
        audio->add_device(mic, true);
        desk = static_cast<sim::SimDesktop*>(bundle.desktop);
        desk->add_process(7000, "C:\\Program Files\\Editor\\editor.exe");
        editor = desk->add_window(sim::SimDesktopWindow{7000, "AppWindow", "editor.exe"});
        desk->focus_control(editor, {});
        desk->bring_to_front(editor);
    }

    sim::SimInput& keyboard() { return *static_cast<sim::SimInput*>(bundle.input); }
    // One key at a time, each heard before the next, as a person's fingers go.
    void key(std::uint16_t vk, bool down) {
        if (down) keyboard().press(vk);
        else keyboard().release(vk);
        keyboard().wait_raw_idle();
    }
    void press_pair() {
        key(kLCtrl, true);
        key(kLWin, true);
    }
    void release_pair() {
        key(kLWin, false);
        key(kLCtrl, false);
    }

    // Until the service has 2 s of the hold's audio and live words came back.
    void wait_for_spoken_words() {
        auto speech = devservice::speech_socket(service);
        if (!testsupport::eventually([&] {
                std::size_t most = 0;
                for (auto& c : speech.connections()) most = std::max(most, c.audio_bytes);
                return log.mentions("[dictation] first words ") && most >= 2 * 32000;
            }, 30s))
            stop_at("2 s of audio and live words while the hold records", log);
    }

    void wait_for_typed_words() {
        if (!testsupport::eventually([&] { return !desk->text_of(editor).empty() && log.mentions("[dictation] typed "); },
                                     30s))
            stop_at("the words typed into the editor", log);
        std::fprintf(stderr, "typed: %s\n", desk->text_of(editor).c_str());
    }

    // Quit as the person does, from the tray icon's menu.
    void quit_from_the_tray() {
        auto tray = shell->last_app()->tray();
        if (!tray || !tray->spec().on_menu) stop_at("the tray menu", log);
        tray->spec().on_menu(*shell->last_app(), "dictation.quit");
    }

    // Runs the program with `person` acting on a thread of its own once the program is ready and
    // signed in, then ends the process with the program's exit code.
    [[noreturn]] void run_with(const std::function<void()>& person) {
        std::thread driver([&] {
            if (!log.wait_for("[app] ready: signed in\n", 1, 30s)) stop_at("the ready line", log);
            person();
        });
        const int code = run();
        driver.join();
        std::fflush(stderr);
        std::_Exit(code);
    }

    const testsupport::TempDir& dir;
    testsupport::LogCapture log;
    devservice::DevService service;
    sim::SimShell* shell = nullptr;
    platform::Platform bundle;
    std::shared_ptr<sim::SimMicrophone> mic;
    sim::SimDesktop* desk = nullptr;
    platform::WindowHandle editor{};
};

TEST(ProgramEndToEndDeathTest, FreshProfileStartsDictatesIntoTheFocusedAppAndQuits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testsupport::TempDir dir;
    EXPECT_EXIT(
        {
            ProgramWorld world(dir);
            auto& log = world.log;
            world.run_with([&] {
                auto app = world.shell->last_app();
                // The first run turned start at login on and left its marker.
                if (!app->autostart_enabled().value_or(false)) stop_at("start at login", log);
                auto marker = read_whole(dir.path() / "roaming" / "ai.vexo.dictation" / "autostart-set");
                if (!marker || *marker != "1") stop_at("the first-run marker", log);

                // The dictation keys held on the keyboard while the clip plays, as a person holds them.
                world.press_pair();
                world.wait_for_spoken_words();
                world.release_pair();
                world.wait_for_typed_words();
                world.quit_from_the_tray();
            });
        },
        testing::ExitedWithCode(0), "typed: Hello from the dev service");
}

// A sound server slow to open the microphone: the keys that come while it opens are acted on as
// they come, each hold ends as it should, and the holds let go early never come back to life.
TEST(ProgramEndToEndDeathTest, KeysWhileTheMicrophoneOpensAreActedOnAsTheyCome) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testsupport::TempDir dir;
    EXPECT_EXIT(
        {
            ProgramWorld world(dir);
            auto& log = world.log;
            auto& mic = *world.mic;
            auto opening = [&](int holds, const char* step) {
                if (!testsupport::eventually([&] { return mic.openings_waiting() == holds; }, 30s)) stop_at(step, log);
            };
            world.run_with([&] {
                mic.keep_opening();

                // Let go while the microphone opens: a quiet hold, at once.
                world.press_pair();
                opening(1, "the first hold's microphone opening");
                world.release_pair();
                if (!log.wait_for("[dictation] quiet hold (0 ms, peak 0): ignored\n", 1, 30s))
                    stop_at("the release acted on while the microphone opens", log);

                // Esc while the microphone opens: the hold is cancelled, at once.
                world.press_pair();
                opening(2, "the second hold's microphone opening");
                world.key(kEsc, true);
                if (!log.wait_for("[dictation] cancelled after 0 ms\n", 1, 30s))
                    stop_at("Esc acted on while the microphone opens", log);
                world.key(kEsc, false);
                world.release_pair();
                if (mic.openings_waiting() != 2) stop_at("both microphones still opening", log);
                mic.finish_opening();
                opening(0, "the microphones opened");

                // The keys held through a slow opening: the hold records once the microphone opens,
                // and its words are typed at the release.
                mic.keep_opening();
                world.press_pair();
                opening(1, "the third hold's microphone opening");
                mic.finish_opening();
                world.wait_for_spoken_words();
                world.release_pair();
                world.wait_for_typed_words();

                // The holds that ended while their microphones opened stayed ended.
                const auto lines = log.lines();
                if (std::count(lines.begin(), lines.end(), "[dictation] microphone open\n") != 1)
                    stop_at("one microphone opened for a hold", log);
                if (log.mentions("[dictation] the microphone did not open")) stop_at("no microphone failure", log);
                world.quit_from_the_tray();
            });
        },
        testing::ExitedWithCode(0), "typed: Hello from the dev service");
}

}  // namespace
}  // namespace vexo
