// From letting go of the dictation keys to the words in an application, on the tests' desktop
// (Xvfb, openbox, trayer, a session bus with an accessibility bus and a keyring, a sound server
// whose microphone plays a second of speech), the real program signed in against the stand-in
// service's process, which answers at once. The keys are held VEXO_BENCH_HOLDS times (21 by
// default), each hold typing a short line into the test application's entry. Prints medians, with
// the load beside them; asserts nothing:
// - whole_ms: the desktop's key release to the last character in the application (as the journeys'
//   "release-to-typed");
// - client_ms: the program's own share, by its own log: from the release it handled to the words
//   handed to the typing ("the words go to the typing N ms after release"), less the fixed pause
//   after release (the tail of the speech still arriving), which no client work shortens;
// - pause_ms: that fixed pause;
// - typing_ms: the program's delivery, from the words handed over to its "typed" line (focus
//   checks, keystrokes through the X server, the application reading them);
// - outside_ms: the whole less the program's own "typed" figure: the key release reaching the
//   program, and the last characters reaching the application.
// The program's share is printed beside its goal, and, when the program's log says where it went
// (the words' arrival, their flight to the caret, the look at the focused field), those medians.
// VEXO_BENCH_PROGRAM names another build's program (an earlier one, for a before and after);
// VEXO_BENCH_LOG=1 prints the program's log at the end.
#include <benchmark/benchmark.h>

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "desktop_support/bench_desk.hpp"
#include "desktop_support/desktop_fixture.hpp"
#include "desktop_support/desktop_processes.hpp"
#include "desktop_support/pill_opening.hpp"
#include "desktop_support/sound_server.hpp"
#include "desktop_support/x_session.hpp"
#include "platform/sim/sim_audio.hpp"
#include "support/devservice_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vexo;
using namespace vexo::desktoptest;
using namespace std::chrono_literals;
using gtktest::XSession;
using Clock = std::chrono::steady_clock;

constexpr const char* kWords = "Hello from the desk";
// The pause after release the finish waits before it asks for the last words (its default timing).
constexpr double kReleasePauseMs = 60;

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string load_average() {
    auto text = read_whole("/proc/loadavg").value_or("");
    std::size_t end = 0;
    for (int field = 0; field < 3 && end != std::string::npos; ++field) end = text.find(' ', end + (field ? 1 : 0));
    return text.substr(0, end);
}

// The figures of the log's lines holding `before` + a number + `after`, in order.
std::vector<double> logged_figures(const std::string& log, const std::string& before, const std::string& after) {
    std::vector<double> out;
    const std::regex line(before + "([0-9]+)" + after);
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        out.push_back(std::stod((*it)[1].str()));
    return out;
}

int holds_wanted() {
    const char* text = std::getenv("VEXO_BENCH_HOLDS");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 21;
}

// Everything one run needs.
struct Desk : BenchDesk {
    // The desktop, the service and the program signed in; false with `why` when any is missing.
    bool start() {
        if (!set_up(kWords, "Release bench")) return false;
        program->start();
        if (!program->wait_log("[app] ready: signed out") || !program->wait_log("[settings] shown"))
            return (why = "the program never became ready:\n" + program->log()), false;
        // The sign-in brings the settings window to the front; the holds then focus the entry.
        if (!sign_in_from_the_tray_panel(*program) || !program->wait_log("[auth] signed in") ||
            !program->wait_log("[settings] brought to the front"))
            return (why = "the sign-in did not finish:\n" + program->log()), false;
        return true;
    }
};

void BM_ReleaseToTyped(benchmark::State& state) {
    for (auto _ : state) {
        Desk desk;
        if (!desk.start()) return state.SkipWithError(desk.why.c_str());
        auto& session = XSession::get();
        const unsigned ctrl = session.keycode(XK_Control_L), super = session.keycode(XK_Super_L);
        const auto clip = platform::sim::generate_speech_like(16000, {0.2, 0.8, 0.2});
        const std::string words = kWords;

        std::vector<double> whole;
        // The pill's opening at each key down, read from the screen (gtkshell_bench reads it over
        // more holds, quiet and loaded).
        std::unique_ptr<OpeningWatch> opening;
        if (const auto place = logged_pill_place(desk.program->log())) opening = std::make_unique<OpeningWatch>(*place);
        std::vector<Opening> openings;
        int resting = 0;
        const int holds = holds_wanted();
        for (int hold = 1; hold <= holds; ++hold) {
            if (!desk.app->set_text("plain", "") || !desk.app->focus("plain"))
                return state.SkipWithError("the test application's entry could not be focused");
            // An opening is read only from the resting capsule: the last hold's pill may still be
            // folding into it (or gone, where the resting pill is not shown).
            const bool from_rest = opening && opening->wait_resting(resting, 10s);
            if (from_rest) opening->key_down();
            session.keyboard_key(ctrl, true);
            session.keyboard_key(super, true);
            const bool started = desk.program->wait_log("[dictation] start", std::size_t(hold));
            if (started) {
                desk.mic->play(clip);
                desk.mic->wait_played(30s);
            }
            session.keyboard_key(super, false);
            const auto released = Clock::now();
            session.keyboard_key(ctrl, false);
            if (!started || !desk.app->wait_changed("plain", words.size()))
                return state.SkipWithError(("hold " + std::to_string(hold) + " typed nothing:\n" + desk.program->log()).c_str());
            whole.push_back(std::chrono::duration<double, std::milli>(Clock::now() - released).count());
            if (from_rest) openings.push_back(opening->opened());
            if (!desk.program->wait_log("[dictation] typed ", std::size_t(hold)))
                return state.SkipWithError("the program never said it typed");
        }
        if (auto shot = testsupport::build_dir() / "screenshots"; fs::create_directories(shot) || fs::exists(shot))
            session.screenshot(shot / "desktop-release-bench-typed.png");

        const std::string log = desk.program->log();
        if (std::getenv("VEXO_BENCH_LOG")) std::fprintf(stderr, "%s\n", log.c_str());
        const auto handed = logged_figures(log, "\\[dictation\\] the words go to the typing ", " ms after release");
        const auto typed = logged_figures(log, "\\[dictation\\] typed [0-9]+ characters, ", " ms after release");
        std::vector<double> client, typing, outside;
        for (std::size_t i = 0; i < handed.size() && i < typed.size() && i < whole.size(); ++i) {
            client.push_back(handed[i] - kReleasePauseMs);
            typing.push_back(typed[i] - handed[i]);
            outside.push_back(whole[i] - typed[i]);
        }
        state.counters["holds"] = double(whole.size());
        state.counters["whole_ms"] = median(whole);
        state.counters["client_ms"] = median(client);
        state.counters["pause_ms"] = kReleasePauseMs;
        state.counters["typing_ms"] = median(typing);
        state.counters["outside_ms"] = median(outside);
        state.SetLabel("medians of " + std::to_string(whole.size()) + " holds; load " + load_average());
        // Where the program's own share went, when its log says (an earlier program's does not).
        const auto words_at = logged_figures(log, "ms after release \\(the words at ", " ms, flight");
        const auto flight = logged_figures(log, " ms, flight ", " ms, focus check");
        const auto focus = logged_figures(log, " ms, focus check ", " ms\\)");
        std::printf("release to typed, the program's own share: median %.0f ms of %zu holds (goal <= 30 ms); whole "
                    "%.0f ms, typing %.0f ms, outside %.0f ms\n",
                    median(client), client.size(), median(whole), median(typing), median(outside));
        if (!words_at.empty()) {
            std::vector<double> arrival;
            for (const double at : words_at) arrival.push_back(at - kReleasePauseMs);
            state.counters["words_ms"] = median(arrival);
            state.counters["flight_ms"] = median(flight);
            state.counters["focus_check_ms"] = median(focus);
            std::printf("  of it (medians): the words' arrival after the pause %.0f ms, their flight %.0f ms, the look "
                        "at the focused field %.0f ms\n",
                        median(arrival), median(flight), median(focus));
        }
        if (!openings.empty()) print_openings("the holds' openings", openings, false);
        if (handed.size() != whole.size())
            std::fprintf(stderr, "the program's log named %zu hand-overs to the typing for %zu holds\n", handed.size(),
                         whole.size());
    }
}
BENCHMARK(BM_ReleaseToTyped)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
