/*
 * Tests start-up decisions in isolation: reading flags and choosing a road from the arguments,
 * deciding whether a missing desktop stops the start, detecting update-test mode, picking and
 * opening the log file, keeping an earlier profile in use, and writing results. Values held
 * process-wide, such as the control-plane origin, the self-test token and update-test mode, are
 * set only once. Tests therefore wrap them in a ProcessScope that gives each block fresh values.
 * Other tests check the order in which assemble_shell registers its parts and how the process
 * ends.
 */
#include "app/startup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "app/router.hpp"
#include "base/files.hpp"
#include "base/url.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/sim/sim_system.hpp"
#include "shared/follow_ups.hpp"
#include "shared/process_values.hpp"
#include "support/log_capture.hpp"
#include "support/process_scope.hpp"
#include "support/temp_dir.hpp"

namespace vexo {
namespace {

using Args = std::vector<std::string>;

// Builds an EnvLookup over a fixed map, so decisions that read variables are tested without
// touching the process environment. A name absent from the map yields nullopt.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// flag_value matches the flag exactly and case-sensitively. It returns the argument after the
// first match even when that looks like a flag, and nullopt when the flag comes last or is written
// with "=".
TEST(Startup, FlagValueTakesTheArgumentAfterTheFirstMatch) {
    struct Case {
        Args args;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {{"exe", "--out", "a", "--out", "b"}, "a"},
        {{"exe", "--out"}, std::nullopt},
        {{"exe", "--OUT", "a"}, std::nullopt},
        {{"exe", "--out=a"}, std::nullopt},
        {{"exe", "--out", "--self-test"}, "--self-test"},
    };
    for (const auto& c : cases) EXPECT_EQ(flag_value(c.args, "--out"), c.want) << testing::PrintToString(c.args);
}

// --sign-in-url wins over --self-test. --self-test is the self-test road only with a clip argument
// after it, and flags match case-sensitively. started_at_login finds --autostart at any position,
// independently of the road.
TEST(Startup, ModeTable) {
    struct Case {
        Args args;
        Road road;
        std::string clip;
        bool at_login;
    };
    const Case cases[] = {
        {{"exe"}, Road::Normal, "", false},
        {{"exe", "--self-test", "clip.wav", "--sign-in-url"}, Road::SignInUrl, "", false},
        {{"exe", "--self-test", "clip.wav"}, Road::SelfTest, "clip.wav", false},
        {{"exe", "--self-test"}, Road::Normal, "", false},  // no clip path: starts normally
        {{"exe", "x", "--autostart"}, Road::Normal, "", true},
        {{"exe", "--AUTOSTART"}, Road::Normal, "", false},
        {{"exe", "--Sign-In-Url"}, Road::Normal, "", false},
        {{"exe", "--autostart", "--self-test", "c.wav"}, Road::SelfTest, "c.wav", true},
    };
    for (const auto& c : cases) {
        auto mode = choose_road(c.args);
        EXPECT_EQ(mode.road, c.road) << testing::PrintToString(c.args);
        EXPECT_EQ(mode.clip, c.clip) << testing::PrintToString(c.args);
        EXPECT_EQ(started_at_login(c.args), c.at_login) << testing::PrintToString(c.args);
    }
}

// Only the Normal road without a desktop gets exit_no_desktop. The sign-in-url road and the
// self-test road with a clip run without a desktop, and no row with a desktop is stopped.
TEST(Startup, OnlyNormalModeNeedsADesktop) {
    struct Case {
        Args args;
        bool desktop;
        std::optional<int> stop;
    };
    const Case cases[] = {
        {{"exe"}, false, exit_no_desktop},
        {{"exe", "--autostart"}, false, exit_no_desktop},
        {{"exe", "--self-test"}, false, exit_no_desktop},  // no clip path: the normal road
        {{"exe", "--sign-in-url"}, false, std::nullopt},
        {{"exe", "--self-test", "clip.wav"}, false, std::nullopt},
        {{"exe"}, true, std::nullopt},
        {{"exe", "--sign-in-url"}, true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stop_without_desktop(c.args, c.desktop), c.stop) << testing::PrintToString(c.args) << c.desktop;
}

// Only the updatetest identifier can qualify. VORLO_SELFTEST of exactly "1" turns the mode on even
// with no marker file, and "0" keeps it off despite a marker. " 1" does not count as "1", and with
// no variable an existing marker alone turns it on. Without an app data folder the decision
// carries no marker path.
TEST(Startup, UpdateTestTable) {
    const std::filesystem::path folder = std::filesystem::path("/ad") / "ai.x.updatetest";
    const std::filesystem::path marker = folder / "VORLO_SELFTEST";
    struct Case {
        const char* identifier;
        std::map<std::string, std::string> env;
        std::optional<std::filesystem::path> app_data;
        bool marker_exists;
        UpdateTestDecision want;
    };
    const Case cases[] = {
        {"ai.x.updatetest", {{"VORLO_SELFTEST", "1"}}, folder, false, {true, marker}},
        {"ai.x.updatetest", {}, folder, true, {true, marker}},
        {"ai.x.updatetest", {{"VORLO_SELFTEST", "0"}}, folder, true, {false, {}}},
        {"ai.x.updatetest", {{"VORLO_SELFTEST", " 1"}}, folder, false, {false, {}}},
        {"ai.x.updatetest", {}, folder, false, {false, {}}},
        {"ai.x.updatetest", {{"VORLO_SELFTEST", "1"}}, std::nullopt, true, {true, std::nullopt}},  // no folder: no marker
        {"ai.vexo.dictation", {{"VORLO_SELFTEST", "1"}}, folder, true, {false, {}}},
        {"ai.vexo.dictation", {}, folder, true, {false, {}}},
    };
    for (const auto& c : cases) {
        std::vector<std::filesystem::path> looked;
        // The lambda records every path probed, so the loop below can require that only a file
        // named VORLO_SELFTEST is ever looked for.
        auto got = decide_update_test(c.identifier, env_of(c.env), c.app_data, [&](const std::filesystem::path& p) {
            looked.push_back(p);
            return c.marker_exists;
        });
        EXPECT_EQ(got, c.want) << c.identifier << " " << testing::PrintToString(c.env);
        for (const auto& p : looked)
            EXPECT_EQ(p.filename(), "VORLO_SELFTEST");
    }
}

// The log folder is the state folder's logs subfolder unless VEXO_DICTATION_LOG is exactly "0".
// "00", "false" and empty still log. With no state folder there is no log folder, whatever
// LOCALAPPDATA says.
TEST(Startup, LogFolderRules) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::filesystem::path> state;
        std::optional<std::filesystem::path> want;
    };
    const std::filesystem::path state = "/home/a/.local/state/Vexo Dictation";
    const std::filesystem::path normal = state / "logs";
    const Case cases[] = {
        {{}, state, normal},
        {{{"VEXO_DICTATION_LOG", "0"}}, state, std::nullopt},
        {{{"VEXO_DICTATION_LOG", "00"}}, state, normal},
        {{{"VEXO_DICTATION_LOG", "false"}}, state, normal},
        {{{"VEXO_DICTATION_LOG", ""}}, state, normal},
        {{{"LOCALAPPDATA", "/lad"}}, std::nullopt, std::nullopt},  // the variable itself is never read
    };
    for (const auto& c : cases)
        EXPECT_EQ(log_folder(env_of(c.env), c.state), c.want) << testing::PrintToString(c.env);
}

TEST(Startup, LogFileAboveTwoMebibytesIsEmptiedAtStart) {
    struct Case {
        std::uintmax_t size;
        std::uintmax_t after;
    };
    // 2'097'152 bytes is 2 MiB. A file of exactly that size is kept, one byte more is emptied on
    // opening, and an empty file stays empty.
    const Case cases[] = {{2'097'152, 2'097'152}, {2'097'153, 0}, {0, 0}};
    for (const auto& c : cases) {
        testsupport::TempDir dir;
        platform::sim::SimSystem system;
        // The scope swaps the process-wide AppFolders for ones rooted in the temporary folder for
        // this iteration only, so open_log_file looks there.
        testsupport::ProcessScope folders{app_folders(), std::make_shared<AppFolders>(AppFolders::all_in(
                                                             dir.path() / "Vexo Dictation"))};
        auto logs = dir.path() / "Vexo Dictation" / "logs";
        std::filesystem::create_directories(logs);
        { std::ofstream(logs / "vexo-dictation.log"); }
        // resize_file gives the file the wanted size without writing that many bytes.
        std::filesystem::resize_file(logs / "vexo-dictation.log", c.size);
        auto opened = open_log_file(system);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, logs / "vexo-dictation.log");
        EXPECT_EQ(std::filesystem::file_size(*opened), c.after) << c.size;
    }
    EXPECT_FALSE(log_needs_truncation(std::nullopt));
}

// open_log_file creates the missing parents of logs and records one non-truncating redirect on the
// sim system. It returns nullopt without redirecting when the folder cannot be made, logging is
// off, or there is no state folder.
TEST(Startup, LogFileMadeWithItsFoldersOrSkipped) {
    testsupport::TempDir dir;
    platform::sim::SimSystem system;
    auto state_in = [](const std::filesystem::path& folder) {
        auto folders = std::make_shared<AppFolders>();
        folders->state = folder;
        return folders;
    };
    testsupport::ProcessScope folders{app_folders(), state_in(dir.path() / "deep" / "er" / "Vorlo Update Test Data")};
    auto opened = open_log_file(system);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "deep" / "er" / "Vorlo Update Test Data" / "logs" / "vexo-dictation.log"));
    ASSERT_EQ(system.redirects().size(), 1u);
    EXPECT_FALSE(system.redirects()[0].truncate);

    // A folder that cannot be made: no log file, nothing redirected.
    platform::sim::SimSystem blocked;
    { std::ofstream(dir.path() / "file"); }
    // A regular file where the state folder should be makes creating logs inside it fail.
    folders.renew(state_in(dir.path() / "file"));
    EXPECT_EQ(open_log_file(blocked), std::nullopt);
    folders.renew(state_in(dir.path()));
    // The state folder is usable again, so only the variable can stop the log here.
    blocked.set_env("VEXO_DICTATION_LOG", "0");
    EXPECT_EQ(open_log_file(blocked), std::nullopt);
    // Default AppFolders carry no state folder.
    folders.renew(std::make_shared<AppFolders>());
    blocked.set_env("VEXO_DICTATION_LOG", std::nullopt);
    EXPECT_EQ(open_log_file(blocked), std::nullopt) << "no state folder";
    // Every refusal above came before any redirect on this system.
    EXPECT_TRUE(blocked.redirects().empty());
}

// A profile an earlier version kept where LOCALAPPDATA and APPDATA pointed, beside the XDG folders
// a start that did not know of it filled: a start with those variables keeps it in use, says which
// XDG folders it leaves as they are, and notes it in the config home, so that a start without them
// (as a desktop session starts the program) keeps it in use as well.
TEST(Startup, AnEarlierProfileFoundThroughTheVariablesStaysInUseWithoutThem) {
    testsupport::TempDir dir;
    const auto& root = dir.path();
    const auto home = root / "home";
    // Each piece exists in both places, the earlier profile under lad and ad and the XDG one under
    // home, so the start must choose between them.
    for (const auto& file : {root / "lad/Vexo Dictation/logs/vexo-dictation.log", root / "ad/ai.vexo.dictation/autostart-set",
                             home / "state/Vexo Dictation/logs/vexo-dictation.log",
                             home / "config/ai.vexo.dictation/autostart-set"}) {
        std::filesystem::create_directories(file.parent_path());
        ASSERT_TRUE(write_atomic(file, "kept"));
    }
    platform::sim::SimSystem with, without;
    // Both systems see the same HOME and XDG folders; only with also gets LOCALAPPDATA and APPDATA
    // below.
    for (auto* system : {&with, &without}) {
        system->set_env("HOME", home.string());
        for (const auto& [variable, base] : {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
                                             std::pair{"XDG_STATE_HOME", "state"}, std::pair{"XDG_CACHE_HOME", "cache"}})
            system->set_env(variable, (home / base).string());
    }
    with.set_env("LOCALAPPDATA", (root / "lad").string());
    with.set_env("APPDATA", (root / "ad").string());
    const std::string in_use[] = {
        "[app] the history, clips and log at " + (root / "lad/Vexo Dictation").string() + " stay in use; the ones at " +
            (home / "state/Vexo Dictation").string() + " are left as they are\n",
        "[app] the settings at " + (root / "ad/ai.vexo.dictation").string() + " stay in use; the ones at " +
            (home / "config/ai.vexo.dictation").string() + " are left as they are\n",
    };
    // with runs first and writes the earlier-folders note into the config home. without then finds
    // the same profile through that note alone, so the order of this loop matters.
    for (auto* system : {&with, &without}) {
        SCOPED_TRACE(system == &with ? "with the variables" : "without them, after a start with them");
        testsupport::LogCapture log;
        keep_profile_in_use(*system, "ai.vexo.dictation", false);
        for (const auto& line : in_use) EXPECT_TRUE(log.has(line)) << testing::PrintToString(log.lines());
        // The note holds one NAME=path line per variable, LOCALAPPDATA first, and reads the same
        // after both runs.
        EXPECT_EQ(read_whole(home / "config/ai.vexo.dictation/earlier-folders"),
                  "LOCALAPPDATA=" + (root / "lad").string() + "\nAPPDATA=" + (root / "ad").string() + "\n");
    }
}

// The line carries the version, adds "at login" when the flag is set, and shows the site and API
// URLs as given.
TEST(Startup, FirstLogLine) {
    EXPECT_EQ(first_log_line("1.0.5", false, "https://www.vexo.test", "https://api.vx.test"),
              "Vorlo 1.0.5 starting (site https://www.vexo.test, api https://api.vx.test)");
    EXPECT_EQ(first_log_line("1.0.5", true, "https://s.test", "https://a.test"),
              "Vorlo 1.0.5 at login starting (site https://s.test, api https://a.test)");
}

// With --out, write_result replaces the file's older content and adds no line end. Without --out,
// it prints to standard output followed by a newline.
TEST(Startup, WriteResultToOutFileOrStandardOutput) {
    testsupport::TempDir dir;
    auto out = dir.path() / "result.txt";
    { std::ofstream(out) << "an older and longer content"; }
    testing::internal::CaptureStdout();
    write_result({"exe", "--out", out.string()}, "https://x.test/login");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(read_whole(out).value(), "https://x.test/login");  // replaced, no line end added

    testing::internal::CaptureStdout();
    write_result({"exe"}, "text");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "text\n");

    // A file that cannot be written is said on standard error; nothing else happens.
    auto bad = dir.path() / "missing" / "result.txt";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The parent folder does not exist, so the write fails, and write_result makes no folder for
    // it.
    write_result({"exe", "--out", bad.string()}, "text");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("the result could not be written to " + bad.string()));
    EXPECT_FALSE(std::filesystem::exists(bad));
}

// self_test_result stores the --token-file contents, trimmed of surrounding spaces and the line
// end, as the process-wide token, then runs the self-test. A missing token file ends early with a
// compact JSON error and leaves the token unset.
TEST(Startup, SelfTestTokenFile) {
    testsupport::TempDir dir;
    {
        // The token is process-wide, so each block gets fresh values to keep it from leaking into
        // the next.
        testsupport::ProcessScope fresh{process_values()};
        auto token = dir.path() / "token.txt";
        { std::ofstream(token) << "  eyJ.token.sig\r\n"; }
        auto result = self_test_result({"exe", "--self-test", "c.wav", "--token-file", token.string()}, "1.0.5");
        EXPECT_EQ(self_test_token(), "eyJ.token.sig");
        // No clip at that path: the verdict says so, pretty-printed with two spaces.
        EXPECT_EQ(result, "{\n  \"error\": \"the clip is not a PCM16 WAV\",\n  \"ok\": false\n}");
    }
    testsupport::ProcessScope fresh{process_values()};
    auto missing = self_test_result({"exe", "--self-test", "c.wav", "--token-file", (dir.path() / "nope").string()},
                                    "1.0.5");
    EXPECT_THAT(missing, testing::StartsWith("{\"ok\":false,\"error\":\"token file: "));
    EXPECT_EQ(self_test_token(), std::nullopt);
}

// name_control_plane keeps the URL's origin. Default ports are dropped and others kept, a custom
// scheme gives "null", and a later call does not replace the first origin.
TEST(Startup, NameControlPlaneKeepsTheFirstOrigin) {
    struct Case {
        const char* url;
        const char* origin;
    };
    const Case cases[] = {
        {"https://api.vx.test:443/v1", "https://api.vx.test"},
        {"https://api.vx.test:8443", "https://api.vx.test:8443"},
        {"http://127.0.0.1:80/", "http://127.0.0.1"},
        {"vexo-dictation://auth/callback", "null"},
    };
    for (const auto& c : cases) {
        // Fresh values per row, since only the first naming sticks.
        testsupport::ProcessScope fresh{process_values()};
        name_control_plane(parse_url(c.url).value());
        EXPECT_EQ(control_plane_origin(), c.origin) << c.url;
    }
    testsupport::ProcessScope fresh{process_values()};
    name_control_plane(parse_url("https://first.test").value());
    name_control_plane(parse_url("https://second.test").value());
    EXPECT_EQ(control_plane_origin(), "https://first.test");
}

// Before the mode is set, profile names are unchanged. The mode and the marker can each be set
// once: a second call returns false and the first value stays.
TEST(Startup, UpdateTestModeQualifiesProfileNamesAndFolders) {
    testsupport::ProcessScope fresh{process_values()};
    EXPECT_EQ(profile_suffix(), std::nullopt);
    EXPECT_EQ(profile_name("ai.vexo.dictation"), "ai.vexo.dictation");
    platform::KnownFolders known;
    known.local_data = "/home/a/.local/share";
    known.local_state = "/home/a/.local/state";
    known.local_cache = "/home/a/.cache";
    auto normal = program_folders(known, false);
    EXPECT_EQ(normal.data, std::filesystem::path("/home/a/.local/share/Vexo Dictation"));
    EXPECT_EQ(normal.state, std::filesystem::path("/home/a/.local/state/Vexo Dictation"));
    EXPECT_EQ(normal.cache, std::filesystem::path("/home/a/.cache/Vexo Dictation"));
    // Called before the mode is set, the flag alone picks the update-test folder name, so
    // program_folders does not read the process-wide mode.
    EXPECT_EQ(program_folders(known, true).data, std::filesystem::path("/home/a/.local/share/Vorlo Update Test Data"));

    ASSERT_TRUE(set_update_test_mode(true));
    ASSERT_TRUE(set_update_test_marker(std::filesystem::path("/ad/ai.x.updatetest/VORLO_SELFTEST")));
    EXPECT_FALSE(set_update_test_mode(false));  // set once
    EXPECT_FALSE(set_update_test_marker(std::nullopt));
    EXPECT_EQ(profile_suffix(), "updatetest");
    EXPECT_EQ(profile_name("ai.vexo.dictation"), "ai.vexo.dictation.updatetest");
    EXPECT_EQ(update_test_marker(), std::filesystem::path("/ad/ai.x.updatetest/VORLO_SELFTEST"));
}

// assemble_shell registers its parts in a fixed order ending with setup and has autostart relaunch
// with --autostart.
TEST(Startup, ShellAssemblyOrder) {
    platform::sim::SimShell shell;
    auto builder = shell.builder();
    bool flags_seen = false;
    // Starts from the program's real ports and replaces only setup_app to observe the flags.
    ShellPorts parts = program_shell_ports(ProgramRouter::create().value(), std::make_shared<FollowUps>());
    parts.setup_app = [&](platform::AppHandle&, bool update_test, bool at_login) {
        flags_seen = update_test && !at_login;
    };
    assemble_shell(*builder, parts, true, false);
    platform::ShellConfig config;
    config.deep_link_schemes = {"vexo-dictation"};
    ASSERT_TRUE(builder->build(config));
    auto record = shell.last_build();
    EXPECT_EQ(record.steps, (std::vector<std::string>{"single_instance", "command_handler", "deep_links", "updater",
                                                      "notifications", "global_shortcuts", "autostart", "setup"}));
    EXPECT_EQ(record.autostart_args, std::vector<std::string>{"--autostart"});
    // assemble_shell got true then false, so this shows they reach setup_app as update_test and
    // at_login in that order.
    EXPECT_TRUE(flags_seen);

    // A second launch's link reaches the shell's link event.
    auto app = shell.last_app();
    std::vector<std::string> links;
    app->on_open_url([&](platform::AppHandle&, const std::string& payload) { links.push_back(payload); });
    // The link arrives at the open-url event as a JSON array string, without the program path.
    app->second_launch({"exe", "vexo-dictation://settings"}, "/");
    EXPECT_EQ(links, std::vector<std::string>{"[\"vexo-dictation://settings\"]"});
}

// end_process exits with the given code without running atexit handlers, while text already
// written to standard error still appears.
TEST(StartupDeathTest, ProcessEndSkipsExitHandlersAndStaticDestructors) {
    EXPECT_EXIT(
        {
            std::atexit([] { std::fputs("exit handlers ran\n", stderr); });
            std::fputs("flushed before the end", stderr);
            end_process(3);
        },
        testing::ExitedWithCode(3), testing::AllOf(testing::HasSubstr("flushed before the end"),
                                                   testing::Not(testing::HasSubstr("exit handlers ran"))));
}

// fatal_stop ends the process, and its message reaches standard error, where EXPECT_DEATH matches
// it.
TEST(StartupDeathTest, FatalStopSaysWhyOnStandardError) { EXPECT_DEATH(fatal_stop("api url"), "api url"); }

}  // namespace
}  // namespace vexo
