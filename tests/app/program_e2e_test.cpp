// The whole program on a fresh profile: start-up and set-up over the real subsystems on the
// simulated desktop, against the stand-in service; then one dictation with the dictation keys held on
// the simulated keyboard while the simulated microphone plays, typed into a focused application, and
// the quit from the tray menu. Runs in a process of its own
// (the platform and the process-wide values are set once per process).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

constexpr std::uint16_t kLCtrl = 0xA2, kLWin = 0x5B;

// A failed step: says which on standard error and ends the process (the death test reads it).
[[noreturn]] void stop_at(const char* step, const testsupport::LogCapture& log) {
    std::fprintf(stderr, "failed at: %s\n", step);
    for (const auto& line : log.lines()) std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

TEST(ProgramEndToEndDeathTest, FreshProfileStartsDictatesIntoTheFocusedAppAndQuits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testsupport::TempDir dir;
    EXPECT_EXIT(
        {
            testsupport::LogCapture log;
            devservice::DevService service;
            devservice::install_routes(service);
            auto port = service.start();
            if (!port) stop_at("the stand-in service", log);
            set_origins_for_tests(service.base_url(), service.base_url());
            name_control_plane(*parse_url(service.base_url()));  // as start-up names it; the tokens need it
            ::setenv("LOCALAPPDATA", (dir.path() / "local").c_str(), 1);

            auto* system = new sim::SimSystem();
            system->set_env("LOCALAPPDATA", (dir.path() / "local").string());
            system->set_args({"exe"});
            auto* shell = new sim::SimShell();
            shell->set_app_data_base(dir.path() / "roaming");
            const auto bundle = sim::process_platform_bundle(system, shell);
            platform::install_platform(bundle);
            if (auto stored = store_session_tokens(testsupport::jwt_expiring_in(3600), std::string("rt-e2e")); !stored) {
                std::fprintf(stderr, "%s\n", stored.error().c_str());
                stop_at("signing in", log);
            }

            // Spoken words on the microphone, an editor in front to receive them.
            const auto wav = dir.path() / "spoken.wav";
            const std::string speak =
                "espeak-ng -s 150 -w '" + wav.string() + "' 'Hello from the whole program. These words are read aloud.'";
            if (std::system(speak.c_str()) != 0) stop_at("espeak-ng", log);
            auto clip = sim::read_wav(wav.string());
            if (!clip) stop_at("reading the spoken clip", log);
            auto* audio = static_cast<sim::SimAudio*>(bundle.audio);
            auto mic = std::make_shared<sim::SimMicrophone>(
                "Desk mic", platform::AudioConfig{clip->channels, clip->rate, platform::SampleFormat::f32});
            mic->set_signal(clip->samples);
            audio->remove_all_devices();
            audio->add_device(mic, true);
            auto* desk = static_cast<sim::SimDesktop*>(bundle.desktop);
            desk->add_process(7000, "C:\\Program Files\\Editor\\editor.exe");
            auto editor = desk->add_window(sim::SimDesktopWindow{7000, "AppWindow", "editor.exe"});
            desk->focus_control(editor, {});
            desk->bring_to_front(editor);

            std::thread driver([&] {
                if (!log.wait_for("[app] ready: signed in\n", 1, 30s)) stop_at("the ready line", log);
                auto app = shell->last_app();
                // The first run turned start at login on and left its marker.
                if (!app->autostart_enabled().value_or(false)) stop_at("start at login", log);
                auto marker = read_whole(dir.path() / "roaming" / "ai.vexo.dictation" / "autostart-set");
                if (!marker || *marker != "1") stop_at("the first-run marker", log);

                // The dictation keys held on the keyboard while the clip plays, as a person holds them.
                auto* keyboard = static_cast<sim::SimInput*>(bundle.input);
                keyboard->press(kLCtrl);
                keyboard->press(kLWin);
                // Let go once the service has 2 s of the hold's audio and live words came back.
                auto speech = devservice::speech_socket(service);
                if (!testsupport::eventually([&] {
                        std::size_t most = 0;
                        for (auto& c : speech.connections()) most = std::max(most, c.audio_bytes);
                        return log.mentions("[dictation] first words ") && most >= 2 * 32000;
                    }, 30s))
                    stop_at("2 s of audio and live words while the keys are held", log);
                keyboard->release(kLWin);
                keyboard->release(kLCtrl);
                if (!testsupport::eventually(
                        [&] { return !desk->text_of(editor).empty() && log.mentions("[dictation] typed "); }, 30s))
                    stop_at("the words typed into the editor", log);
                std::fprintf(stderr, "typed: %s\n", desk->text_of(editor).c_str());
                // Quit as the person does, from the tray icon's menu.
                auto tray = app->tray();
                if (!tray || !tray->spec().on_menu) stop_at("the tray menu", log);
                tray->spec().on_menu(*app, "dictation.quit");
            });
            const int code = run();
            driver.join();
            std::fflush(stderr);
            std::_Exit(code);
        },
        testing::ExitedWithCode(0), "typed: Hello from the dev service");
}

}  // namespace
}  // namespace vexo
