// The bench desk with the program signed in, its settings window closed and the resting pill
// shown, as a person leaves it after the sign-in; one dictation into the test application's entry
// at a time; and what /proc says of the program and the processes under it (its web and network
// processes).
#pragma once

#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "desktop_support/bench_desk.hpp"
#include "desktop_support/desktop_processes.hpp"
#include "desktop_support/x_session.hpp"
#include "support/process_table.hpp"
#include "platform/sim/sim_audio.hpp"

namespace vexo::desktoptest {

// The load average over 1, 5 and 15 minutes, printed beside each figure (the machine is shared).
inline std::string bench_load() {
    const std::string text = read_whole("/proc/loadavg").value_or("");
    std::size_t end = 0;
    for (int field = 0; field < 3 && end != std::string::npos; ++field) end = text.find(' ', end + (field ? 1 : 0));
    return text.substr(0, end);
}

// The program and every process under it, each with its name.
inline std::map<pid_t, std::string> program_processes(pid_t program) {
    const auto all = testsupport::process_table();
    std::map<pid_t, std::string> out;
    for (const auto& [pid, task] : all) {
        pid_t up = pid;
        for (int depth = 0; depth < 8 && up > 1; ++depth) {
            if (up == program) {
                out[pid] = task.name;
                break;
            }
            auto it = all.find(up);
            if (it == all.end()) break;
            up = it->second.parent;
        }
    }
    return out;
}

// A process's proportional set size and its parts (anonymous, file-backed, shared memory), in
// KiB, from /proc/PID/smaps_rollup; all zero once the process is gone.
struct ProcessMemory {
    long pss = 0, anon = 0, file = 0, shmem = 0;
};
inline ProcessMemory process_memory(pid_t pid) {
    const std::string text = read_whole("/proc/" + std::to_string(pid) + "/smaps_rollup").value_or("");
    auto field = [&](const std::string& key) {
        const auto at = text.find("\n" + key + ":");
        return at == std::string::npos ? 0L : std::strtol(text.c_str() + at + key.size() + 2, nullptr, 10);
    };
    return {field("Pss"), field("Pss_Anon"), field("Pss_File"), field("Pss_Shmem")};
}

struct SignedInDesk : BenchDesk {
    std::string words;

    // The desktop, the service and the program signed in with its settings window closed and the
    // resting pill shown; false with `why` when any is missing.
    bool start(const std::string& said, const char* app_title) {
        words = said;
        if (!set_up(words, app_title)) return false;
        auto& session = gtktest::XSession::get();
        if (auto signed_in = start_and_sign_in(*program); !signed_in) return (why = signed_in.message()), false;
        if (!program->wait_log("[settings] brought to the front"))
            return (why = "the settings window never came back after the sign-in:\n" + program->log()), false;
        // The settings window, brought to the front by the sign-in, is the active one.
        if (!session.wait_active_by([&](std::uint64_t w) { return session.title(w) == "Vorlo"; }) ||
            !session.close_window(session.active_window()))
            return (why = "the settings window could not be closed:\n" + program->log()), false;
        return resting();
    }

    // Waits until the resting pill shows (again), its last word in the log being that it shows.
    bool resting() {
        const std::string shows = "[rest] the resting pill shows", hides = "[rest] the resting pill hides";
        const std::string log = program->log();
        const auto shown = log.rfind(shows), hidden = log.rfind(hides);
        if (shown != std::string::npos && (hidden == std::string::npos || shown > hidden)) return true;
        if (!program->wait_log(shows, program->log_count(shows) + 1))
            return (why = "the resting pill never showed:\n" + program->log()), false;
        return true;
    }

    // One dictation of a second of speech into the test application's entry, with the pill's
    // sounds (on by default), until the words are typed, the pill has folded and the resting pill
    // shows again.
    bool dictate() {
        const std::string folded = "[rest] the pill has folded";
        const std::size_t folds = program->log_count(folded);
        if (!dictate_until_typed()) return false;
        // The resting pill may still show from before the hold: done once the pill has folded.
        if (!program->wait_log(folded, folds + 1))
            return (why = "the pill never folded after the dictation:\n" + program->log()), false;
        return resting();
    }

    // The same dictation until its words are typed, the pill perhaps still folding.
    bool dictate_until_typed() {
        using namespace std::chrono_literals;
        auto& session = gtktest::XSession::get();
        const unsigned ctrl = session.keycode(XK_Control_L), super = session.keycode(XK_Super_L);
        if (!app->set_text("plain", "") || !app->focus("plain"))
            return (why = "the test application's entry could not be focused"), false;
        const std::size_t typed = program->log_count("[dictation] typed ");
        session.keyboard_key(ctrl, true);
        session.keyboard_key(super, true);
        const bool started = program->wait_log("[dictation] start", program->log_count("[dictation] start") + 1);
        if (started) {
            mic->play(platform::sim::generate_speech_like(16000, {0.2, 0.8, 0.2}));
            mic->wait_played(30s);
        }
        session.keyboard_key(super, false);
        session.keyboard_key(ctrl, false);
        if (!started || !app->wait_changed("plain", words.size()) || !program->wait_log("[dictation] typed ", typed + 1))
            return (why = "the dictation typed nothing:\n" + program->log()), false;
        return true;
    }
};

}  // namespace vexo::desktoptest
