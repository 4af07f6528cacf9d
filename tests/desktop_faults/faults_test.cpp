// Faults around the running program on the test desktop, as a person meets them: the service
// refusing a clip for now at the end of a hold, a full disk while the clip is being kept, the sound
// server gone in the middle of a hold while the keys stay down, and a settings window that comes
// late while the person does something else. Each test runs the real
// program in a plain session's folders against the stand-in service's process, with a keyring and
// the accessibility bus (where the pill's notice is read) on the desktop's own bus, and a sound
// server of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_support/desktop_fixture.hpp"
#include "desktop_support/desktop_processes.hpp"
#include "desktop_support/page_reader.hpp"
#include "desktop_support/program_desk.hpp"
#include "desktop_support/sound_server.hpp"
#include "desktop_support/speaking_microphone.hpp"
#include "desktop_support/x_session.hpp"
#include "support/devservice_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "support/wait.hpp"

namespace vexo::desktoptest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gtktest::XSession;

constexpr const char* kWords = "Words that were not lost";
constexpr const char* kPersonsClipboard = "the person's own clipboard";

std::string clipboard_text() {
    auto bytes = read_clipboard("UTF8_STRING");
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(nothing)");
}

// The names of the files in `folder` with the given ending ("" for all of them).
std::vector<std::string> files_in(const fs::path& folder, const std::string& ending = "") {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(ending)) names.push_back(name);
    }
    return names;
}

// An application stopped (as a loaded or swapping machine stops one), let go of on every way out
// of the test.
struct StoppedApp {
    pid_t pid = -1;
    void stop(pid_t app) {
        ASSERT_EQ(kill(app, SIGSTOP), 0);
        pid = app;
    }
    void resume() {
        if (pid > 0) kill(pid, SIGCONT);
        pid = -1;
    }
    ~StoppedApp() { resume(); }
};

class FaultsOnTheDesk : public ::testing::Test, protected ProgramDesk {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_desk("Faults")); }

    // A program that ended on its way (a crash) says so, with its last words.
    void TearDown() override {
        if (program)
            if (auto how = program->ended()) ADD_FAILURE() << "the program " << *how;
    }

    // The person's own text on the clipboard, and the test application's entry focused and empty.
    void ready_to_dictate() {
        ASSERT_TRUE(app->copy(kPersonsClipboard));
        ASSERT_EQ(clipboard_text(), kPersonsClipboard);
        ASSERT_TRUE(app->set_text("plain", ""));
        ASSERT_TRUE(app->focus("plain"));
    }

    // The person holds the keys and says the sentence; `while_held` runs once it is all heard, with
    // the keys still down.
    void speak_holding(const std::function<void()>& while_held = {}) {
        HeldPair keys;
        // A start the program refused ("start ignored: ...") is no hold: the hold is there once its
        // microphone is open.
        ASSERT_TRUE(program->wait_log("[dictation] microphone open", ++holds)) << program->log();
        speaking.mic->play(speaking.clip);
        // Not played: nothing recorded from the microphone; the log says how far the hold came, the
        // server what recorded from which source.
        ASSERT_TRUE(speaking.mic->wait_played(60s))
            << "the feeder fell behind " << speaking.mic->rebases() << " time(s); " << speaking.server->who_records()
            << program->log();
        if (while_held) while_held();
    }

    // The pill's notice, as a screen reader reads its status line.
    ::testing::AssertionResult notice_says(const std::string& words) {
        return page_comes_to_show(program->pid(), XSession::get().bus_address(), "dictation.html", words);
    }

    // The sign-in brings the settings window to the front: its show may still wait for its page
    // to draw, and it takes the focus when it comes unless the person turned to another window
    // since the sign-in. The test turns to its application once the window is there.
    void settings_in_front() {
        ASSERT_TRUE(program->wait_log("[settings] brought to the front")) << program->log();
        auto& session = XSession::get();
        ASSERT_TRUE(session.wait_active_by([&](std::uint64_t active) { return session.title(active) == "Vorlo"; }, 60s))
            << "the settings window never came to the front\n"
            << program->log();
    }

    std::size_t holds = 0;  // "[dictation] microphone open" lines so far
};

// The service refuses the hold's clip with an error that passes by itself, whatever its body
// names: the person is told the words are kept and will be sent (not to dictate again), the clip
// is kept in the saved-clips folder, and once the service recovers the saved clip goes out and its
// words are typed into the application, once.
TEST_F(FaultsOnTheDesk, AClipRefusedForNowIsKeptAndTypedOnceTheServiceRecovers) {
    struct Case {
        const char* refusal;  // the service's answer to the hold's upload: STATUS[:Retry-After[:code]]
        const char* name;
    } cases[] = {
        {"500", "500"},
        {"503:2", "503-retry-after"},
        {"503:5:unavailable", "503-with-a-code"},
    };
    ASSERT_TRUE(start_service({"--upload-words", kWords, "--refuse-upload", cases[0].refusal}));
    ASSERT_TRUE(start_and_sign_in(*program));
    ASSERT_NO_FATAL_FAILURE(settings_in_front());
    const fs::path saved = program->app_folder() / "pending-dictations";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        if (holds > 0) {
            ASSERT_TRUE(start_service({"--upload-words", kWords, "--refuse-upload", c.refusal}));
        }
        ready_to_dictate();
        ASSERT_NO_FATAL_FAILURE(speak_holding());
        ASSERT_TRUE(program->wait_log("[dictation] failed: saved_refused", holds)) << program->log();
        EXPECT_TRUE(notice_says("The service is busy \u00b7 your words are kept and will be sent"));
        screenshot(std::string("refused-for-now-") + c.name);
        // The saved clip waits in the data home while the service holds the queue's try of it.
        EXPECT_TRUE(testsupport::eventually([&] { return files_in(saved, ".json").size() == 1; }, 30s))
            << ::testing::PrintToString(files_in(saved));
        EXPECT_EQ(files_in(saved, ".bin").size(), 1u) << ::testing::PrintToString(files_in(saved));
        EXPECT_EQ(app->text("plain"), "");
        EXPECT_EQ(clipboard_text(), kPersonsClipboard);

        ASSERT_TRUE(service->recover());
        ASSERT_TRUE(app->wait_changed("plain", std::string(kWords).size())) << program->log();
        EXPECT_EQ(app->text("plain"), kWords);
        ASSERT_TRUE(program->wait_log("[net] sent saved dictations: Flushed { typed: 1", holds)) << program->log();
        screenshot(std::string("refused-for-now-typed-when-back-") + c.name);
        EXPECT_TRUE(testsupport::eventually([&] { return files_in(saved).empty(); }, 30s))
            << ::testing::PrintToString(files_in(saved));
        // Typed once: the queue's run ended with it, and nothing else typed it.
        EXPECT_EQ(app->text("plain"), kWords);
    }
}

// The service refuses the hold's clip and asks for an hour's wait, with a code of its own or as a
// rate limit: the pill says what will happen (the words are kept, and come after the wait or from
// the tray), and the clip is not sent again inside the wait, however often the queue is woken: it
// waits in the saved-clips folder, and neither the application nor the clipboard changes.
TEST_F(FaultsOnTheDesk, AnHoursWaitTheServiceAsksForIsSaidAndHonoured) {
    struct Case {
        const char* refusal;
        const char* name;
    } cases[] = {
        {"503:3600:unavailable", "503-with-a-code"},
        {"429:3600:rate_limited", "429-rate-limited"},
    };
    ASSERT_TRUE(start_service({"--upload-words", kWords, "--refuse-upload", cases[0].refusal}));
    ASSERT_TRUE(start_and_sign_in(*program));
    ASSERT_NO_FATAL_FAILURE(settings_in_front());
    const fs::path saved = program->app_folder() / "pending-dictations";
    const std::string held_back = "[net] saved dictations wait ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        if (holds > 0) {
            ASSERT_TRUE(start_service({"--upload-words", kWords, "--refuse-upload", c.refusal}));
        }
        ready_to_dictate();
        const std::size_t held_before = program->log_count(held_back);
        ASSERT_NO_FATAL_FAILURE(speak_holding());
        ASSERT_TRUE(program->wait_log("[dictation] failed: saved_waiting", holds)) << program->log();
        EXPECT_TRUE(notice_says(
            "The service asks for a wait \u00b7 your words are kept, sent and copied after it, or sent from the tray"));
        screenshot(std::string("refused-with-an-hours-wait-") + c.name);
        // The finish woke the queue: it held the clip back rather than send it again (the service
        // would hold that try unanswered).
        ASSERT_TRUE(program->wait_log(held_back, held_before + 1)) << program->log();
        EXPECT_EQ(program->log_count("[net] sent saved dictations"), 0u) << program->log();
        EXPECT_EQ(files_in(saved, ".json").size(), holds) << ::testing::PrintToString(files_in(saved));
        EXPECT_EQ(files_in(saved, ".bin").size(), holds) << ::testing::PrintToString(files_in(saved));
        EXPECT_EQ(app->text("plain"), "");
        EXPECT_EQ(clipboard_text(), kPersonsClipboard);
    }
}

// The disk is full when the clip of a hold whose service went away is kept: the person is told the
// disk is full (the row offering OK, never "Try again"), the words heard before the service went,
// final or still interim, are left on the clipboard with the chip's Paste, and no part of the clip stays behind. Unfinished files an earlier run left are removed at
// start. The saved-clips folder is a tiny file system of the program's own (a mount namespace in
// a user namespace, which needs no privilege).
TEST_F(FaultsOnTheDesk, AFullDiskIsSaidAndTheWordsAreLeftOnTheClipboard) {
    const fs::path saved = program->app_folder() / "pending-dictations";
    fs::create_directories(saved);
    const std::vector<fs::path> stale = {program->app_folder() / "dictation-history.bin.new",
                                         program->app_folder() / "settings.json.new"};
    for (const auto& file : stale) write_file(file, "cut short by a full disk");
    // Room for the clip's record, not for the clip itself.
    const std::string mount_and_run =
        "mount -t tmpfs -o size=32k,mode=700 tmpfs \"$0\" && exec unshare --user --map-user=" +
        std::to_string(getuid()) + " --map-group=" + std::to_string(getgid()) + " -- \"$@\"";
    program->launch_through({"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c", mount_and_run,
                             saved.string()});

    const char* const words_given[] = {"--final-words", "--interim-words"};
    ASSERT_TRUE(start_service({words_given[0], kWords}));
    ASSERT_TRUE(start_and_sign_in(*program));
    ASSERT_NO_FATAL_FAILURE(settings_in_front());
    for (const auto& file : stale) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_EQ(program->log_count("[app] removed 2 unfinished file(s)"), 1u) << program->log();
    // The folder as the program sees it: its own small file system, empty.
    const fs::path seen = fs::path("/proc") / std::to_string(program->pid()) / "root" / saved.relative_path();
    std::error_code ec;
    const auto space = fs::space(seen, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_LE(space.capacity, 64u * 1024);

    for (const char* given : words_given) {
        SCOPED_TRACE(given);
        if (holds > 0) {
            ASSERT_TRUE(start_service({given, kWords}));
        }
        ready_to_dictate();
        ASSERT_NO_FATAL_FAILURE(speak_holding([&] {
            // The words came back; then the service goes away.
            ASSERT_TRUE(program->wait_log("[dictation] first words", holds)) << program->log();
            service->stop();
        }));
        ASSERT_TRUE(program->wait_log("[dictation] failed: disk_full", holds, 120s)) << program->log();
        EXPECT_TRUE(notice_says(
            "Your disk is full. Vorlo could not keep your recording to send it later because this computer's disk is full."));
        // The row's button is OK, not "Try again", which would lose the next dictation the same way
        // while the disk is still full (its words, which say where the heard ones are, are drawn
        // by the page; the page tests look at them).
        EXPECT_TRUE(notice_says("OK"));
        const auto row = read_page(program->pid(), XSession::get().bus_address(), "dictation.html");
        EXPECT_FALSE(page_shows(row, "Try again")) << describe(row);
        screenshot(std::string("disk-full-notice") + given);
        EXPECT_TRUE(program->wait_log("[dictation] not typed (disk_full): the chip offers Paste", holds)) << program->log();
        std::string copied;
        EXPECT_TRUE(testsupport::eventually([&] { return (copied = clipboard_text()) != kPersonsClipboard; }, 20s));
        EXPECT_EQ(copied, kWords);
        EXPECT_EQ(app->text("plain"), "");
        // Nothing of the clip stays: no record, no clip, no partial write.
        EXPECT_EQ(files_in(seen), std::vector<std::string>{}) << "in " << seen;
        EXPECT_FALSE(program->ended());
    }
}

// The sound server dies in the middle of a hold and the keys stay down: the person is told the
// microphone went away, nothing is typed or copied (the clipboard stays the person's), and what was
// heard is kept as a short hold's words are: Paste last dictation types it.
TEST_F(FaultsOnTheDesk, TheMicrophoneLostMidHoldIsSaidAndWhatWasHeardIsKept) {
    ASSERT_TRUE(start_service({"--words", kWords}));
    ASSERT_TRUE(start_and_sign_in(*program));
    ASSERT_NO_FATAL_FAILURE(settings_in_front());
    ready_to_dictate();
    ASSERT_NO_FATAL_FAILURE(speak_holding([&] {
        // Words came back live; then the sound server dies.
        ASSERT_TRUE(program->wait_log("[dictation] first words")) << program->log();
        speaking.server->crash();
        ASSERT_TRUE(program->wait_log("[dictation] the microphone stopped: ending the hold as let go"))
            << program->log();
        ASSERT_TRUE(program->wait_log("[dictation] failed: mic_lost")) << program->log();
        EXPECT_TRUE(notice_says(
            "The microphone went away. Your microphone stopped while you were dictating, so your words were not typed."))
            << program->log();
        screenshot("microphone-lost-notice");
        EXPECT_EQ(app->text("plain"), "");
        EXPECT_EQ(clipboard_text(), kPersonsClipboard);
    }));
    EXPECT_EQ(program->log_count("[dictation] typed "), 0u) << program->log();

    XSession::get().chord({XK_Alt_L, XK_Shift_L, XK_v});
    ASSERT_TRUE(app->wait_changed("plain", std::string(kWords).size())) << program->log();
    EXPECT_EQ(app->text("plain"), kWords);
    screenshot("microphone-lost-paste-last");
    EXPECT_TRUE(testsupport::eventually([&] { return clipboard_text() == kPersonsClipboard; }, 20s))
        << "the clipboard holds " << clipboard_text();
}

// The only microphone pulled out (its source unloaded, as a USB microphone goes): the sound server's
// default source is then the speakers' monitor, which hears what the machine plays, never the
// person. It is not recorded: a hold says no microphone was found and records nothing, and the
// settings page lists no monitor. Plugged in again (its module loaded again), the microphone is the
// next hold's and its words are typed; pulled again while the program runs, the same as before.
TEST_F(FaultsOnTheDesk, APulledMicrophoneIsSaidAndTheSpeakersAreNeverRecorded) {
    auto& sound = *speaking.server;
    const MicrophoneSpec desk = speaking.mic->spec();
    auto pull = [&] {
        ASSERT_TRUE(sound.remove_microphone(*speaking.mic));
        speaking.mic.reset();
        // What the server then records by default: the monitor of its only output.
        auto fallen_back = sound.pactl({"get-default-source"});
        ASSERT_TRUE(fallen_back) << fallen_back.error();
        ASSERT_EQ(*fallen_back, "speakers.monitor\n");
    };
    const std::string no_device = "[dictation] the microphone did not open: there is no input device";
    auto hold_without_microphone = [&](const std::string& step) {
        const std::size_t refused = program->log_count(no_device);
        {
            HeldPair keys;
            ASSERT_TRUE(program->wait_log(no_device, refused + 1)) << sound.who_records() << program->log();
            EXPECT_TRUE(notice_says("No microphone. Vorlo could not hear you because no microphone was found."));
            screenshot("microphone-pulled-" + step);
        }
        EXPECT_EQ(program->log_count("[dictation] microphone open"), holds) << program->log();
        EXPECT_EQ(app->text("plain"), "");
    };

    ASSERT_TRUE(start_service({"--words", kWords}));
    ASSERT_NO_FATAL_FAILURE(pull());
    ASSERT_TRUE(start_and_sign_in(*program, [&] {
        // The first start's settings page asked for the devices with the microphone already gone;
        // they are listed in its Dictation section.
        const auto bus = XSession::get().bus_address();
        EXPECT_TRUE(testsupport::eventually(
            [&] { return press_on_page(program->pid(), bus, "settings.html", "Dictation"); }, 30s));
        EXPECT_TRUE(page_comes_to_show(program->pid(), bus, "settings.html", "No microphone found"));
        const auto objects = read_page(program->pid(), bus, "settings.html");
        std::string monitors;
        for (const auto& object : objects)
            if ((object.name + object.text).find("Monitor of") != std::string::npos)
                monitors += object.name + " | " + object.text + "\n";
        EXPECT_EQ(monitors, "") << describe(objects);
        screenshot("microphone-pulled-settings-list");
    }));
    ASSERT_NO_FATAL_FAILURE(settings_in_front());
    ready_to_dictate();
    ASSERT_NO_FATAL_FAILURE(hold_without_microphone("before-the-start"));

    // Plugged in again: the person chooses nothing, and the next hold records from it.
    auto back = sound.add_microphone(desk);
    ASSERT_TRUE(back) << back.error();
    speaking.mic = *back;
    ASSERT_NO_FATAL_FAILURE(speak_holding());
    ASSERT_TRUE(app->wait_changed("plain", std::string(kWords).size())) << program->log();
    EXPECT_EQ(app->text("plain"), kWords);
    screenshot("microphone-plugged-in-again-typed");

    ASSERT_NO_FATAL_FAILURE(pull());
    ready_to_dictate();
    ASSERT_NO_FATAL_FAILURE(hold_without_microphone("while-running"));
}

// The settings window left open on its Dictation section while a microphone is plugged in and
// another pulled out (a module loaded and one unloaded on the sound server): its Microphone list
// follows each change, read from the page, without the window being opened again.
TEST_F(FaultsOnTheDesk, AnOpenSettingsWindowsMicrophoneListFollowsTheSoundServer) {
    auto& sound = *speaking.server;
    const std::string desk = speaking.mic->spec().description;
    const std::string headset = "Headset microphone";
    ASSERT_TRUE(start_service({"--words", kWords}));
    program->start();
    ASSERT_TRUE(program->wait_log("[settings] shown")) << program->log();
    const auto bus = XSession::get().bus_address();
    ASSERT_TRUE(testsupport::eventually(
        [&] { return press_on_page(program->pid(), bus, "settings.html", "Dictation"); }, 30s));
    // What the list offers now: a page that cannot be read offers nothing, and is read again. The
    // accessibility bus shows a list drawn anew only once its section is shown again (another
    // section, then Dictation, as a person would turn there): the window stays open, its page
    // is not loaded again.
    std::vector<PageObject> seen;
    auto offers = [&](const std::string& name, bool offered) {
        return testsupport::eventually(
            [&] {
                press_on_page(program->pid(), bus, "settings.html", "General");
                press_on_page(program->pid(), bus, "settings.html", "Dictation");
                seen = read_page(program->pid(), bus, "settings.html");
                return !seen.empty() && page_shows(seen, name) == offered;
            },
            30s);
    };
    ASSERT_TRUE(offers(desk, true)) << describe(seen) << program->log();
    EXPECT_FALSE(page_shows(seen, headset)) << describe(seen);
    screenshot("microphone-list-before");

    auto plugged = sound.add_microphone({"headset_mic", headset, 48000, 1});
    ASSERT_TRUE(plugged) << plugged.error();
    EXPECT_TRUE(offers(headset, true)) << describe(seen) << program->log();
    EXPECT_TRUE(page_shows(seen, desk)) << describe(seen);
    screenshot("microphone-list-plugged-in");

    ASSERT_TRUE(sound.remove_microphone(*speaking.mic));
    speaking.mic.reset();
    EXPECT_TRUE(offers(desk, false)) << describe(seen) << program->log();
    EXPECT_TRUE(page_shows(seen, headset)) << describe(seen);
    screenshot("microphone-list-pulled-out");
    EXPECT_EQ(program->log_count("[settings] opened"), 1u) << program->log();
}

// Another program takes the clipboard back as soon as it loses it (as some clipboard keepers do),
// whether it lists its targets or answers nonsense: the words cannot be pasted through it. The
// person is told that they were not pasted and are kept, never that they were copied; the
// clipboard stays that program's. Paste last dictation puts the words in, as the notice says:
// typed while that program still takes the clipboard back (nothing of its own pasted with them),
// pasted once it has let go.
TEST_F(FaultsOnTheDesk, AClipboardTakenBackAtOnceIsSaidAndTheWordsAreKept) {
    const struct Case {
        const char* name;
        OwnerAnswers answers;
    } cases[] = {{"lists-its-targets", OwnerAnswers::All}, {"lists-nonsense", OwnerAnswers::InvalidAtoms}};
    const std::string keepers = "the keeper's clipboard";
    ASSERT_TRUE(start_service({"--words", kWords}));
    ASSERT_TRUE(start_and_sign_in(*program));
    ASSERT_NO_FATAL_FAILURE(settings_in_front());
    std::size_t failed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto keeper = ForeignOwner::take({{"UTF8_STRING", Bytes(keepers.begin(), keepers.end())}}, c.answers,
                                         OwnerOnLoss::TakeBack);
        ASSERT_TRUE(keeper);
        ASSERT_TRUE(app->set_text("plain", ""));
        ASSERT_TRUE(app->focus("plain"));
        ASSERT_NO_FATAL_FAILURE(speak_holding());
        ASSERT_TRUE(program->wait_log("[dictation] failed: ", ++failed)) << program->log();
        EXPECT_EQ(program->log_count("[dictation] failed: clipboard_taken"), failed) << program->log();
        EXPECT_TRUE(notice_says("Your words were not pasted. Another program took the clipboard back before your words "
                                "were pasted, so they were not typed or copied. They are kept: Paste last dictation "
                                "puts them in."));
        screenshot(std::string("clipboard-taken-back-") + c.name);
        EXPECT_TRUE(keeper->owns());
        EXPECT_NE(app->text("plain"), kWords);

        // The keeper is still there: Paste last dictation types the words.
        ASSERT_TRUE(app->set_text("plain", ""));
        ASSERT_TRUE(app->focus("plain"));
        const std::size_t typed = program->log_count("[dictation] paste last: typed ");
        XSession::get().chord({XK_Alt_L, XK_Shift_L, XK_v});
        ASSERT_TRUE(program->wait_log("[dictation] paste last: typed ", typed + 1)) << program->log();
        ASSERT_TRUE(app->wait_changed("plain", std::string(kWords).size())) << program->log();
        EXPECT_EQ(app->text("plain"), kWords);
        screenshot(std::string("clipboard-taken-back-paste-last-typed-") + c.name);
        EXPECT_TRUE(keeper->owns());
        EXPECT_EQ(clipboard_text(), keepers);

        // The keeper ends; the words kept come back with Paste last dictation.
        keeper.reset();
        ASSERT_TRUE(app->set_text("plain", ""));
        ASSERT_TRUE(app->focus("plain"));
        XSession::get().chord({XK_Alt_L, XK_Shift_L, XK_v});
        ASSERT_TRUE(app->wait_changed("plain", std::string(kWords).size())) << program->log();
        EXPECT_EQ(app->text("plain"), kWords);
        screenshot(std::string("clipboard-taken-back-paste-last-") + c.name);
        // Its paste is done with before the next keeper takes the clipboard.
        ASSERT_TRUE(program->wait_log("ms after the paste key; clipboard given back", failed)) << program->log();
    }
}

// A clipboard keeper that lists 100,000 atoms or more that do not exist (and nothing else) and takes
// the clipboard back each time it loses it, listing more each round. A dictation, and a Paste last
// dictation, is said typed only when the entry has the words; otherwise the pill says why: that the
// clipboard was taken back, or that the words are on the clipboard.
TEST_F(FaultsOnTheDesk, AKeeperListingManyAtomsLeavesNoUntrueTyping) {
    ASSERT_TRUE(start_service({"--words", kWords}));
    ASSERT_TRUE(start_and_sign_in(*program));
    ASSERT_NO_FATAL_FAILURE(settings_in_front());
    std::unique_ptr<ForeignOwner> keeper;
    const std::string words = kWords;
    // After one attempt: typed and in the entry, or not typed and the pill says so.
    const auto settle = [&](const std::string& typed_line, const std::string& not_typed_line, const std::string& step) {
        const auto typed = program->log_count(typed_line);
        const auto taken = program->log_count(not_typed_line + "clipboard_taken");
        const auto copied = program->log_count(not_typed_line + "typing_failed");
        const auto not_typed = program->log_count(not_typed_line);
        return [=, this, &keeper] {
            ASSERT_TRUE(testsupport::eventually(
                [&] { return program->log_count(typed_line) + program->log_count(not_typed_line) > typed + not_typed; },
                120s))
                << program->log();
            if (program->log_count(typed_line) > typed) {
                EXPECT_TRUE(app->wait_changed("plain", words.size())) << "said typed, the entry has "
                                                                      << app->text("plain").value_or("?") << "\n"
                                                                      << program->log();
                EXPECT_EQ(app->text("plain"), words);
                screenshot("many-atoms-keeper-typed-" + step);
            } else if (program->log_count(not_typed_line + "clipboard_taken") > taken) {
                EXPECT_TRUE(notice_says("Your words were not pasted. Another program took the clipboard back before "
                                        "your words were pasted, so they were not typed or copied. They are kept: "
                                        "Paste last dictation puts them in."))
                    << program->log();
                screenshot("many-atoms-keeper-taken-back-" + step);
            } else {
                EXPECT_EQ(program->log_count(not_typed_line + "typing_failed"), copied + 1) << program->log();
                EXPECT_TRUE(notice_says("Copied \u00b7 Ctrl+V to paste")) << program->log();
                screenshot("many-atoms-keeper-copied-" + step);
            }
            EXPECT_TRUE(keeper->owns());
        };
    };
    const std::size_t atoms[] = {100000, 200000, 300000, 400000};
    for (std::size_t round = 1; round <= std::size(atoms); ++round) {
        const std::string step = std::to_string(round);
        SCOPED_TRACE("round " + step + ": " + std::to_string(atoms[round - 1]) + " atoms");
        keeper.reset();
        keeper = ForeignOwner::take({}, OwnerAnswers::ManyInvalidAtoms, OwnerOnLoss::TakeBack, atoms[round - 1]);
        ASSERT_TRUE(keeper);
        ASSERT_TRUE(app->set_text("plain", ""));
        ASSERT_TRUE(app->focus("plain"));
        auto dictated = settle("[dictation] typed ", "[dictation] failed: ", "dictation-" + step);
        ASSERT_NO_FATAL_FAILURE(speak_holding());
        ASSERT_NO_FATAL_FAILURE(dictated());

        ASSERT_TRUE(app->set_text("plain", ""));
        ASSERT_TRUE(app->focus("plain"));
        auto pasted = settle("[dictation] paste last: typed ", "[dictation] paste last: not typed (", "paste-last-" + step);
        XSession::get().chord({XK_Alt_L, XK_Shift_L, XK_v});
        ASSERT_NO_FATAL_FAILURE(pasted());
    }
    std::printf("the words were placed outright in %zu of %zu attempts\n",
                program->log_count("[dictation] clipboard: the promise failed; the words are placed outright"),
                2 * std::size(atoms));
}

// The person's clipboard is owned by a program that lists 400,000 atoms that do not exist. Read
// through GDK, each name was a round trip to the X server on the program's GTK loop (20 to 390 us
// by machine), which kept every window of the program and the paste waiting for minutes. The list
// is read apart from that loop: its owner's clipboard cannot be saved, the words are offered at
// once and typed, and the log holds no line per atom.
TEST_F(FaultsOnTheDesk, AnOwnerListingHundredsOfThousandsOfAtomsKeepsNothingWaitingAndTheWordsAreTyped) {
    ASSERT_TRUE(start_service({"--words", kWords}));
    ASSERT_TRUE(start_and_sign_in(*program));
    ASSERT_NO_FATAL_FAILURE(settings_in_front());
    const std::string persons = kPersonsClipboard;
    auto owner = ForeignOwner::take({{"UTF8_STRING", Bytes(persons.begin(), persons.end())}},
                                    OwnerAnswers::ManyInvalidAtoms, OwnerOnLoss::LetGo, 400000);
    ASSERT_TRUE(owner);
    ASSERT_TRUE(app->set_text("plain", ""));
    ASSERT_TRUE(app->focus("plain"));
    const auto log_before = fs::file_size(program->log_path());
    ASSERT_NO_FATAL_FAILURE(speak_holding());
    ASSERT_TRUE(testsupport::eventually(
        [&] { return program->log_count("[dictation] typed ") + program->log_count("[dictation] failed: ") > 0; }, 120s))
        << program->log();
    EXPECT_EQ(program->log_count("[dictation] typed "), 1u) << program->log();
    EXPECT_TRUE(app->wait_changed("plain", std::string(kWords).size())) << program->log();
    EXPECT_EQ(app->text("plain"), kWords);
    screenshot("many-atoms-owner-typed");
    EXPECT_TRUE(program->wait_log("[clipboard] the clipboard's owner ")) << program->log();
    EXPECT_EQ(program->log_count("[clipboard] GTK's loop did not take the clipboard in time"), 0u) << program->log();
    EXPECT_EQ(program->log_count("invalid X atom"), 0u) << program->log();
    const auto grown = fs::file_size(program->log_path()) - log_before;
    EXPECT_LT(grown, 64u * 1024) << "the log grew by " << grown << " bytes";
}

// The application is busy at the release (stopped, as a swapping machine stops one) while another
// program reads the clipboard after the paste key (a clipboard tool that looks at it every 300
// ms). Its reads are not the application's: the words are not said to be typed, the pill says they
// are on the clipboard, and the application, once it runs again, pastes the words, never the
// person's old clipboard. The application has no accessibility bridge, so whether its field takes
// a password is answered at once.
TEST_F(FaultsOnTheDesk, AnotherProgramsReadWhileTheApplicationIsBusyIsNotItsPaste) {
    ASSERT_TRUE(start_service({"--words", kWords}));
    ASSERT_TRUE(start_and_sign_in(*program));
    ASSERT_NO_FATAL_FAILURE(settings_in_front());
    auto busy = EntryApp::start(false, "Busy");
    ASSERT_TRUE(busy);
    ASSERT_TRUE(app->copy(kPersonsClipboard));
    ASSERT_TRUE(busy->set_text("plain", ""));
    ASSERT_TRUE(busy->focus("plain"));
    struct Poller {
        std::atomic<bool> on{true};
        std::thread thread{[this] {
            while (on) {
                (void)read_clipboard("UTF8_STRING");
                // The tool's own period, not a wait for anything.
                std::this_thread::sleep_for(300ms);
            }
        }};
        ~Poller() {
            on = false;
            thread.join();
        }
    };
    // Let go of on every way out of the test.
    struct Stopped {
        pid_t pid = -1;
        void resume() {
            if (pid > 0) kill(pid, SIGCONT);
            pid = -1;
        }
        ~Stopped() { resume(); }
    } stopped;
    {
        Poller poller;
        ASSERT_NO_FATAL_FAILURE(speak_holding([&] {
            ASSERT_EQ(kill(busy->pid(), SIGSTOP), 0);
            stopped.pid = busy->pid();
        }));
        // The paste settled while the application is still stopped.
        ASSERT_TRUE(program->wait_log("[dictation] clipboard: ")) << program->log();
        ASSERT_TRUE(testsupport::eventually(
            [&] { return program->log_count("[dictation] typed ") + program->log_count("[dictation] failed: ") > 0; },
            60s))
            << program->log();
        EXPECT_TRUE(program->log_count("[dictation] clipboard: another program read the words after the paste key") > 0)
            << program->log();
        screenshot("busy-application-read-by-another-program");
        EXPECT_EQ(program->log_count("[dictation] typed "), 0u) << program->log();
        EXPECT_EQ(program->log_count("[dictation] failed: typing_failed"), 1u) << program->log();
        EXPECT_TRUE(notice_says("Copied \u00b7 Ctrl+V to paste"));
    }
    stopped.resume();
    ASSERT_TRUE(busy->wait_changed("plain", std::string(kWords).size())) << busy->text("plain").value_or("?");
    EXPECT_EQ(busy->text("plain"), kWords);
}

// The application is busy at the release (stopped, as a loaded or swapping machine stops one) with
// its accessibility bridge on, so it cannot say in time whether its field takes a password. It is
// not taken for a password box: the words reach the field once the application runs again, and
// they were kept in the history before anything was typed (Paste last dictation types them).
TEST_F(FaultsOnTheDesk, AnApplicationBusyAtTheReleaseStillGetsTheWords) {
    ASSERT_TRUE(start_service({"--words", kWords}));
    ASSERT_TRUE(start_and_sign_in(*program));
    ASSERT_NO_FATAL_FAILURE(settings_in_front());
    ASSERT_TRUE(app->set_text("plain", ""));
    ASSERT_TRUE(app->focus("plain"));
    StoppedApp stopped;
    ASSERT_NO_FATAL_FAILURE(speak_holding([&] { stopped.stop(app->pid()); }));
    ASSERT_TRUE(program->wait_log("[desktop] the focused field did not say in time whether it takes a password"))
        << program->log();
    screenshot("busy-application-at-the-release");
    stopped.resume();

    ASSERT_TRUE(app->wait_changed("plain", std::string(kWords).size())) << program->log();
    EXPECT_EQ(app->text("plain"), kWords);
    EXPECT_TRUE(testsupport::eventually(
        [&] { return program->log_count("[dictation] typed ") + program->log_count("[dictation] not typed (") > 0; },
        60s))
        << program->log();
    EXPECT_EQ(program->log_count("[dictation] failed: secure_field"), 0u) << program->log();
    screenshot("busy-application-words-arrived");

    ASSERT_TRUE(app->set_text("plain", ""));
    XSession::get().chord({XK_Alt_L, XK_Shift_L, XK_v});
    ASSERT_TRUE(app->wait_changed("plain", std::string(kWords).size())) << program->log();
    EXPECT_EQ(app->text("plain"), kWords);
}

// A password field whose application is busy at the release (stopped, as in the test above):
// nothing is typed into it blind. The application is asked again until it answers: once it runs
// again it says its field takes a password and gets nothing (the pill shows the words for the
// person to type in themselves); one that stays stopped past the delivery's patience gets nothing
// either, and the words are left on the clipboard with a notice that says why. Either way they
// were kept in the history before anything was typed.
TEST_F(FaultsOnTheDesk, ABusyApplicationsPasswordFieldIsAskedAgainAndNeverTypedIntoBlind) {
    const struct Case {
        const char* name;
        bool runs_again;       // once the first question went unanswered; else after the delivery gave up
        const char* outcome;   // "[dictation] failed: ..."
        const char* notice;    // what the pill's status line says
        const char* clipboard;
    } cases[] = {
        {"runs-again", true, "secure_field",
         "Password fields stay private, so Vorlo did not type or copy your words. Type them in yourself.",
         kPersonsClipboard},
        {"stays-stopped", false, "app_busy",
         "The app did not answer. The app you dictated into did not answer, so Vorlo could not tell whether its box "
         "takes a password and did not type your words. They are on the clipboard: paste them yourself.",
         kWords},
    };
    ASSERT_TRUE(start_service({"--words", kWords}));
    ASSERT_TRUE(start_and_sign_in(*program));
    ASSERT_NO_FATAL_FAILURE(settings_in_front());
    const std::string unanswered = "[desktop] the focused field did not say in time whether it takes a password";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The person's clipboard is another program's.
        const std::string persons = kPersonsClipboard;
        auto person = ForeignOwner::take({{"UTF8_STRING", Bytes(persons.begin(), persons.end())}});
        ASSERT_TRUE(person);
        ASSERT_TRUE(app->set_text("password", ""));
        ASSERT_TRUE(app->focus("password"));
        const std::string failed = std::string("[dictation] failed: ") + c.outcome;
        const std::size_t failed_before = program->log_count(failed);
        const std::size_t typed_before = program->log_count("[dictation] typed ");
        const std::size_t unanswered_before = program->log_count(unanswered);
        StoppedApp stopped;
        ASSERT_NO_FATAL_FAILURE(speak_holding([&] { stopped.stop(app->pid()); }));
        ASSERT_TRUE(program->wait_log(unanswered, unanswered_before + 1)) << program->log();
        if (c.runs_again) stopped.resume();
        ASSERT_TRUE(program->wait_log(failed, failed_before + 1, 120s)) << program->log();
        EXPECT_TRUE(notice_says(c.notice));
        screenshot(std::string("busy-password-field-") + c.name);
        stopped.resume();
        EXPECT_EQ(app->text("password"), "");
        EXPECT_EQ(program->log_count("[dictation] typed "), typed_before) << program->log();
        EXPECT_EQ(clipboard_text(), c.clipboard);
    }
}

// The program's settings window: the managed window named as the program whose width is a
// settings window's (the tray panel is narrower); 0 while there is none.
std::uint64_t settings_window() {
    Display* d = XOpenDisplay(XSession::get().display().c_str());
    if (!d) return 0;
    std::uint64_t found = 0;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 4096, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data) {
        const auto* windows = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count && !found; ++i) {
            const auto at = XSession::get().geometry(windows[i]);
            if (XSession::get().title(windows[i]) == "Vorlo" && at && at->width >= 500) found = windows[i];
        }
        XFree(data);
    }
    XCloseDisplay(d);
    return found;
}

// A settings window that a start asked for comes late (its page held up, as on a busy machine) while
// the person does something else: it comes without taking the focus from what they are doing. The
// tray panel they opened meanwhile stays open; a hold under way keeps its application, which gets
// the words.
TEST_F(FaultsOnTheDesk, ASettingsWindowThatComesLateLeavesTheFocusWhereThePersonIs) {
    enum class Doing { TrayPanelOpen, Holding };
    const struct Case {
        const char* name;
        Doing doing;
    } cases[] = {{"tray-panel-open", Doing::TrayPanelOpen}, {"hold-under-way", Doing::Holding}};
    ASSERT_TRUE(start_service({"--words", kWords}));
    ASSERT_TRUE(start_and_sign_in(*program));
    ASSERT_NO_FATAL_FAILURE(settings_in_front());
    auto& session = XSession::get();
    std::size_t opened = program->log_count("[settings] opened"), shown = program->log_count("[settings] shown");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(session.close_window(settings_window())) << program->log();
        ASSERT_TRUE(app->focus("plain"));
        // The pages wait; a start from the menu asks for the settings window meanwhile.
        HeldWebProcess pages(program->pid());
        ASSERT_TRUE(pages.held()) << program->log();
        ASSERT_TRUE(program->start_second()) << program->log();
        ASSERT_TRUE(program->wait_log("[settings] opened", ++opened)) << program->log();

        // The window comes while the person does something else; once the window manager has it,
        // the focus is still where the person put it.
        auto comes_while = [&](std::uint64_t person_in) {
            pages.release();
            ASSERT_TRUE(program->wait_log("[settings] shown", ++shown)) << program->log();
            std::uint64_t settings = 0;
            ASSERT_TRUE(testsupport::eventually([&] { return (settings = settings_window()) != 0; }, 30s))
                << program->log();
            ASSERT_TRUE(session.wait_managed(settings)) << program->log();
            screenshot(std::string("settings-late-") + c.name);
            EXPECT_EQ(session.active_window(), person_in) << program->log();
            EXPECT_NE(session.title(session.input_focus()), "Vorlo") << "the settings window took the keys\n"
                                                                     << program->log();
        };
        if (c.doing == Doing::TrayPanelOpen) {
            const auto before = session.active_window();
            session.click(tray_icon_centre(), 1);
            ASSERT_TRUE(session.wait_active_by([&](std::uint64_t active) { return active != before; }, 20s)) << program->log();
            const auto panel = session.active_window();
            ASSERT_NO_FATAL_FAILURE(comes_while(panel));
            // The panel is still open: Escape closes it.
            session.key(XK_Escape);
            EXPECT_TRUE(session.wait_active_by([&](std::uint64_t active) { return active != panel; }, 20s));
        } else {
            ASSERT_TRUE(app->set_text("plain", ""));
            const auto ended = [&] {
                return program->log_count("[dictation] typed ") + program->log_count("[dictation] failed: ");
            };
            const auto ended_before = ended();
            ASSERT_NO_FATAL_FAILURE(speak_holding([&] { comes_while(app->window()); }));
            ASSERT_TRUE(testsupport::eventually([&] { return ended() > ended_before; }, 60s)) << program->log();
            // The late window's page and its pages let go at once keep the program's windows busy as
            // the hold ends: on a loaded machine the application's read of the paste may not be seen
            // within the program's limit, and the words are then left on the clipboard and said so.
            // Either way they go to the application, never to the settings window.
            if (program->log_count("the application did not read the paste within") > 0) {
                std::printf("the application's read of the paste was not seen in time: the words are on the clipboard\n");
                EXPECT_TRUE(testsupport::eventually([&] { return clipboard_text() == kWords; }, 30s))
                    << "the clipboard holds " << clipboard_text();
            } else {
                ASSERT_TRUE(app->wait_changed("plain", std::string(kWords).size())) << program->log();
                EXPECT_EQ(app->text("plain"), kWords);
            }
            EXPECT_EQ(program->log_count("vexo_focused"), 0u) << program->log();
        }
    }
}

}  // namespace
}  // namespace vexo::desktoptest
