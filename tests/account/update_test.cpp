/*
 * Tests the update run end to end against a local TLS service that serves both the feed and the
 * package. The UpdateRuns fixture builds a simulated app at version 1.0.5 that accepts the test
 * certificate and the test signing key. Its UpdateApp takes its busy and hold checks from
 * Countdowns and sends its waits to FakeWaits, so tests can count and release every wait. A run
 * checks the feed, downloads and verifies the package into a private folder, waits out any
 * dictation, and launches the installer. The tests cover that path, failures at each step, the
 * settings command, the periodic loop and the test-mode feed override, while UpdaterFacility
 * covers the Updater's own time limits and its last check before launch.
 */
#include "base/gcc12_coroutines.hpp"

#include "account/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/use_future.hpp>

#include "account/minisign_tool.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "context/app_config.hpp"
#include "devservice/update_routes.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/sim/sim_system.hpp"
#include "shared/process_values.hpp"
#include "support/log_capture.hpp"
#include "support/process_scope.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificate.hpp"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;

using test::signer;
using test::stranger;

// The settings command's answer when a newer version is found. It is given before the download
// finishes.
const std::string found_text =
    "Version 1.0.6 was found. It downloads now and installs when you are not dictating; the app then starts again "
    "by itself.";
const std::string latest_text = "You have the latest version (1.0.5).";

// The runs' clock: every wait is recorded; while closed, a wait lasts until the test lets it pass.
struct FakeWaits {
    std::mutex mutex;
    // Notified after each recorded wait, so `wait_asked` wakes as soon as a run reaches its next
    // wait.
    std::condition_variable asked_cv;
    std::vector<std::chrono::seconds> asked;
    // When true, every wait ends at once. When false, each wait takes one item from `gate`, so one
    // `try_send` frees one parked wait.
    std::atomic<bool> open{true};
    Channel<int> gate{1000};

    std::vector<std::chrono::seconds> seen() {
        std::lock_guard lock(mutex);
        return asked;
    }
    // Returns false if fewer than `count` waits were asked within 20 seconds, so the test fails
    // instead of hanging.
    bool wait_asked(std::size_t count) {
        std::unique_lock lock(mutex);
        return asked_cv.wait_for(lock, 20s, [&] { return asked.size() >= count; });
    }
};

// Records the duration under the lock and notifies outside it, and only then parks at the gate if
// it is closed. Recording first lets a test see the wait before the wait blocks.
Task<void> fake_wait(std::shared_ptr<FakeWaits> waits, std::chrono::seconds duration) {
    {
        std::lock_guard lock(waits->mutex);
        waits->asked.push_back(duration);
    }
    waits->asked_cv.notify_all();
    if (!waits->open) co_await waits->gate.receive();
}

// Answers true `left` more times; a negative count answers true for ever.
struct Countdown {
    std::atomic<int> left{0};
    // Takes one from a positive count with a compare-and-swap loop, retrying when another thread
    // changed it meanwhile, and answers whether the count was non-zero before. With left 3 it
    // answers true, true, true, then false for ever; with -1 the count never moves and the answer
    // stays true.
    bool operator()() {
        int now = left.load();
        while (now > 0 && !left.compare_exchange_weak(now, now - 1)) {
        }
        return now != 0;
    }
};

class UpdateRuns : public ::testing::Test {
protected:
    void SetUp() override {
        // `install_under_way` belongs to the whole process, so each test resets it first.
        install_under_way = false;
        certificate = testing::make_test_certificate({"localhost"}, {"127.0.0.1"});
        ASSERT_TRUE(service.start_tls({certificate.certificate_pem, certificate.private_key_pem}));
        host = devservice::UpdateHost::install(service);

        platform::ShellConfig config;
        config.identifier = "ai.vexo.dictation";
        // Every feed answer is compared against this running version: 1.0.6 is newer, while 1.0.4
        // and 1.0.5 are not.
        config.version = "1.0.5";
        config.updater_endpoints = {service.base_url() + std::string(devservice::update_feed_path)};
        // The test key goes in the way the build puts keys/update.pub in.
        config.updater_pubkey = update_key_setting(signer().public_key_file());
        auto built = shell.builder()->build(config);
        ASSERT_TRUE(built);
        app = std::dynamic_pointer_cast<platform::sim::SimApp>(*built);

        // The busy and hold callbacks read the fixture's Countdowns through `this`, so a test
        // steers them by setting `left`.
        handle = std::make_shared<UpdateApp>(UpdateApp{*app, runtime, system, [this] { return busy(); },
                                                       [this] { return hold(); }});
        // Every wait the run or the loop asks for goes to the fake clock instead of real time.
        handle->wait = [waits = waits](std::chrono::seconds d) { return fake_wait(waits, d); };
        // Downloads land under the temporary folder, whose permissions the install test checks.
        handle->package_folder = folder.path() / "updates";
        handle->extra_roots_pem = certificate.certificate_pem;
    }

    void TearDown() override {
        // A run or loop still parked at the fake clock is abandoned with the runtime: the gate hands
        // it to the stopped runtime, which drops it whole instead of keeping it on the gate.
        runtime.stop();
        waits->gate.close();
    }

    std::string url(std::string_view path) const { return service.base_url() + std::string(path); }

    // Announces `version` with the package at /packages/setup.exe and this signature file.
    void announce(const std::string& version, const std::string& signature_file) {
        // The signature file goes into the feed as standard base64, not URL-safe base64.
        host->set_feed_json(Json{{"version", version},
                                 {"url", url("/packages/setup.exe")},
                                 {"signature", base64_encode(signature_file, Base64::Standard)}});
    }
    // Announces 1.0.6 with a package that the test key signed for 1.0.6.
    void offer_good_package() {
        host->put_package("/packages/setup.exe", package);
        // The trusted comment names 1.0.6, the same version the feed announces; the signature rows
        // below show that a mismatch is refused.
        announce("1.0.6", signer().sign(package, "timestamp:1\tfile:setup.exe\tversion:1.0.6"));
    }

    // `run` blocks until the run ends, while `start_run` returns a future so the test can act
    // while the run waits.
    UpdateOutcome run() { return runtime.block_on(check_and_install(handle)); }
    std::future<UpdateOutcome> start_run() {
        return boost::asio::co_spawn(runtime.executor(), check_and_install(handle), boost::asio::use_future);
    }

    // 13 bytes of header plus 4096 filler bytes make 4109 bytes, which the paced and cut-short
    // downloads below work from.
    const std::string package = std::string("MZ installer ") + std::string(4096, 'x');
    LogCapture log;
    testsupport::TempDir folder;
    testing::TestCertificate certificate;
    devservice::DevService service;
    std::shared_ptr<devservice::UpdateHost> host;
    platform::sim::SimShell shell;
    platform::sim::SimSystem system;
    std::shared_ptr<platform::sim::SimApp> app;
    Countdown busy;
    Countdown hold;
    std::shared_ptr<FakeWaits> waits = std::make_shared<FakeWaits>();
    std::shared_ptr<UpdateApp> handle;
    // Last: stopped first, so no task outlives what it uses.
    Runtime runtime;
};

// Follows a full successful run: a single install from the private folder, owner-only permissions,
// three log lines, one restart, and the request headers.
TEST_F(UpdateRuns, InstallsAVerifiedNewerPackageFromItsPrivateFolder) {
    offer_good_package();
    auto outcome = run();
    ASSERT_TRUE(outcome) << describe_update_error(outcome.error());

    auto installs = app->installs();
    ASSERT_EQ(installs.size(), 1u);
    const auto& [file, args] = installs[0];
    // The package sits in its own subfolder, one level below `updates`.
    EXPECT_EQ(file.parent_path().parent_path(), folder.path() / "updates");
    EXPECT_EQ(read_whole(file).value_or(""), package) << "the launched file is the verified one";
    EXPECT_EQ(args, (std::vector<std::string>{"/P", "/R"}));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The package file is readable and writable by its owner only, and both folders above it are
    // owner-only as well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder.path() / "updates").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[update] 1.0.5 -> 1.0.6\n",
                                                     "[update] 1.0.6 downloaded and its signature verified\n",
                                                     "[update] installing 1.0.6\n"}));
    EXPECT_EQ(app->restarts(), 1) << "the launch returned, so the shell is asked to restart";
    // The flag is cleared again once the launch has returned.
    EXPECT_FALSE(install_under_way);

    auto feed = service.requests_to("GET", devservice::update_feed_path).at(0);
    // The feed is requested as JSON with the updater's user agent, and the package as raw bytes.
    EXPECT_EQ(feed.header("Accept"), "application/json");
    EXPECT_EQ(feed.header("User-Agent"), updater_user_agent);
    EXPECT_EQ(service.requests_to("GET", "/packages/setup.exe").at(0).header("Accept"), "application/octet-stream");
}

// Each row sets the feed's answer and expects the command's text and the line it logs. A newer
// version is answered as found at once even though its package URL gives 404; the failed download
// is logged later by the background task.
TEST_F(UpdateRuns, TheSettingsCommandAnswersWhatTheFeedSays) {
    struct Case {
        const char* name;
        unsigned status;
        std::string body;
        std::string answer;
        std::string line;  // logged by the command
    };
    const std::string check_text(update_error_text(UpdateErrorKind::Check));
    const Case cases[] = {
        {"no update", 204, "", latest_text, "[update] up to date (1.0.5)\n"},
        {"the same version", 200, R"({"version":"1.0.5","url":"u","signature":"s"})", latest_text,
         "[update] up to date (1.0.5)\n"},
        {"an older version", 200, R"({"version":"1.0.4","url":"u","signature":"s"})", latest_text,
         "[update] up to date (1.0.5)\n"},
        {"a newer version under name", 200,
         R"({"name":"1.0.6","platforms":{")" + std::string(update_platform_fallback) + R"(":{"url":")" + url("/none.exe") +
             R"(","signature":"s"}}})",
         found_text, "[update] the download failed: the package host answered 404 Not Found\n"},
        {"a server error", 503, "", check_text,
         "[update] could not check: the feed answered 503 Service Unavailable\n"},
        {"malformed JSON", 200, "{\"version\":", check_text, ""},
        {"no package for this platform", 200, R"({"version":"1.0.6","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
         check_text, "[update] could not check: the feed has no package for " + std::string(update_platform_key) + " or " +
                         std::string(update_platform_fallback) + "\n"},
    };
    for (const auto& c : cases) {
        host->set_feed(c.status, c.body);
        Json answer = runtime.block_on(settings_check_update(handle));
        EXPECT_EQ(answer, Json(c.answer)) << c.name;
        // The found answer comes at once; its install task then runs in the background.
        if (!c.line.empty()) {
            // Rows with an empty line, such as malformed JSON, skip this wait.
            EXPECT_TRUE(log.wait_for(c.line)) << c.name;
        }
    }
    // No row installs, because the only newer version's package is missing.
    EXPECT_TRUE(app->installs().empty());
}

TEST_F(UpdateRuns, AFailedDownloadOrSignatureInstallsNothing) {
    const std::string comment = "timestamp:1\tfile:setup.exe\tversion:1.0.6";
    const std::string good = signer().sign(package, comment);
    using K = UpdateErrorKind;
    struct Case {
        const char* name;
        devservice::Answer shape;
        std::string signature_file;
        UpdateErrorKind kind;
        const char* detail;
    };
    // Each row either signs the same package differently or serves it differently. An empty Answer
    // shape serves the package as it is, so the first five rows differ only in the signature.
    const Case cases[] = {
        {"signed with another key", {}, stranger().sign(package, comment), K::Signature, "was made with key"},
        {"signature damaged", {}, signer().sign(package + "!", comment), K::Signature, "does not match the data"},
        {"an older signed package announced as newer", {},
         signer().sign(package, "timestamp:1\tfile:setup.exe\tversion:1.0.4"), K::Signature,
         "for version 1.0.4, not 1.0.6"},
        {"no version in the trusted comment", {}, signer().sign(package, "timestamp:1\tfile:setup.exe"),
         K::Signature, "names no version"},
        {"not a signature", {}, "untrusted comment: x\nRUR!!\ntrusted comment: version:1.0.6\nAAAA\n", K::Signature,
         "not valid base64"},
        {"the package is missing", devservice::Answer::text(404, ""), good, K::Download, "404 Not Found"},
        {"the download is cut short", devservice::Answer().truncated(100), good, K::Download,
         "closed before the answer's end"},
    };
    for (const auto& c : cases) {
        host->put_package("/packages/setup.exe", package, c.shape);
        announce("1.0.6", c.signature_file);
        auto outcome = run();
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error().kind, c.kind) << c.name << ": " << outcome.error().detail;
        EXPECT_NE(outcome.error().detail.find(c.detail), std::string::npos) << c.name << ": " << outcome.error().detail;
        // Every failing row also leaves the process-wide install flag clear.
        EXPECT_FALSE(install_under_way) << c.name;
    }
    EXPECT_TRUE(app->installs().empty());
    // The text for each error kind, which the update log lines use.
    EXPECT_EQ(describe_update_error({K::Signature, "x"}), "refused: the download does not match its signature (x)");
    EXPECT_EQ(describe_update_error({K::Download, "x"}), "the download failed: x");
    EXPECT_EQ(describe_update_error({K::Install, "x"}), "the installer could not start: x");
}

TEST_F(UpdateRuns, WaitsWhileADictationIsUnderWay) {
    offer_good_package();
    // Busy for three checks: the run waits 30 s three times, then installs when the fourth check
    // finds no dictation.
    busy.left = 3;
    ASSERT_TRUE(run());
    EXPECT_EQ(waits->seen(), (std::vector<std::chrono::seconds>{30s, 30s, 30s}));
    EXPECT_EQ(app->installs().size(), 1u);
}

TEST_F(UpdateRuns, AHoldOpenedRightBeforeTheLaunchPostponesIt) {
    offer_good_package();
    hold.left = 1;  // the keys go down between the last wait and the launch
    ASSERT_TRUE(run());
    // The busy check passes at once. The hold then answers true once, which costs one 30 s wait
    // and a log line before the install goes ahead.
    EXPECT_EQ(waits->seen(), (std::vector<std::chrono::seconds>{30s}));
    EXPECT_TRUE(log.has("[update] a dictation began: the installation waits\n"));
    EXPECT_EQ(app->installs().size(), 1u);
}

// While the first run is parked at a closed clock behind a dictation that never ends, a second run
// and the settings command each return at once and start nothing.
TEST_F(UpdateRuns, ASecondRunWhileOneWaitsDoesNothing) {
    offer_good_package();
    waits->open = false;
    busy.left = -1;  // a dictation that does not end
    auto first = start_run();
    ASSERT_TRUE(waits->wait_asked(1)) << "the first run waits for the dictation";

    auto second = run();
    EXPECT_TRUE(second);
    EXPECT_TRUE(log.has("[update] an install is already under way: not started twice\n"));
    // The command still answers found, but its background task logs the same refusal, which makes
    // it the second such line.
    EXPECT_EQ(runtime.block_on(settings_check_update(handle)), Json(found_text));
    EXPECT_TRUE(log.wait_for("[update] an install is already under way: not started twice\n", 2))
        << "the command's install task does not start twice either";
    EXPECT_TRUE(app->installs().empty());

    // Ending the dictation and releasing one wait lets the first run finish and install once.
    busy.left = 0;
    waits->gate.try_send(1);
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(first.get());
    EXPECT_EQ(app->installs().size(), 1u);
    EXPECT_FALSE(install_under_way);
}

// The loop waits update_first_delay (30 s) before its first check. After a failed or a successful
// check it waits update_period, 21600 s or six hours, before the next one.
TEST_F(UpdateRuns, TheLoopRetriesAfterItsPeriod) {
    host->set_feed(503);
    waits->open = false;
    runtime.spawn(update_loop(handle, update_first_delay, update_period));
    ASSERT_TRUE(waits->wait_asked(1));
    EXPECT_FALSE(log.mentions("could not check")) << "nothing before the first delay";
    waits->gate.try_send(1);
    ASSERT_TRUE(waits->wait_asked(2));
    EXPECT_EQ(waits->seen(), (std::vector<std::chrono::seconds>{30s, 21600s}));
    EXPECT_TRUE(
        log.has("[update] could not check: the feed answered 503 Service Unavailable; trying again in 21600 s\n"));

    host->set_feed(204);
    waits->gate.try_send(1);
    ASSERT_TRUE(waits->wait_asked(3));
    EXPECT_TRUE(log.has("[update] up to date (1.0.5)\n"));
    EXPECT_EQ(waits->seen().back(), 21600s) << "success waits the same period";
}

TEST_F(UpdateRuns, TheLoopStartsWithTheDelaysOfItsMode) {
    for (bool test_mode : {false, true}) {
        // Each mode starts from fresh process values. The previous loop stays parked at the closed
        // gate, so the count taken before starting picks out this loop's first wait.
        testsupport::ProcessScope fresh{process_values()};
        set_update_test_mode(test_mode);
        waits->open = false;
        std::size_t before = waits->seen().size();
        start_update_loop(handle);
        ASSERT_TRUE(waits->wait_asked(before + 1));
        // The first delay is 3 s in update-test mode and 30 s otherwise.
        EXPECT_EQ(waits->seen().back(), test_mode ? 3s : 30s);
    }
}

// Only in update-test mode, an https URL from the feed variable, or from the marker file's text
// when the variable is unset, replaces the configured feed. Surrounding whitespace is trimmed, and
// http or non-URL text keeps the configured endpoint.
TEST_F(UpdateRuns, UpdateTestModeTakesAnHttpsFeedOverride) {
    const std::string configured = url(devservice::update_feed_path);
    auto marker = folder.path() / "VORLO_SELFTEST";
    struct Case {
        const char* name;
        bool test_mode;
        std::optional<std::string> env;
        std::optional<std::string> marker_text;
        std::string endpoint;
    };
    const Case cases[] = {
        {"https in the variable", true, "https://feed.test/latest.json", std::nullopt, "https://feed.test/latest.json"},
        {"trimmed", true, "  https://feed.test/a.json\n", std::nullopt, "https://feed.test/a.json"},
        {"http is ignored", true, "http://feed.test/latest.json", std::nullopt, configured},
        {"not a URL", true, "feed", std::nullopt, configured},
        {"the marker file's text", true, std::nullopt, " https://marker.test/f.json \n", "https://marker.test/f.json"},
        {"no variable, no marker", true, std::nullopt, std::nullopt, configured},
        {"not in update-test mode", false, "https://feed.test/latest.json", std::nullopt, configured},
    };
    for (const auto& c : cases) {
        testsupport::ProcessScope fresh{process_values()};
        set_update_test_mode(c.test_mode);
        // Any marker left by an earlier row is removed first, and a marker path is set only in
        // test mode when there is text to write.
        std::filesystem::remove(marker);
        if (c.marker_text) {
            ASSERT_TRUE(write_whole(marker, *c.marker_text));
        }
        set_update_test_marker(c.test_mode && c.marker_text ? std::optional(marker) : std::nullopt);
        system.set_env("VORLO_UPDATE_FEED", c.env);
        auto updater = build_updater(*handle);
        ASSERT_TRUE(updater) << c.name << ": " << updater.error();
        EXPECT_EQ(updater->config().endpoints, std::vector<std::string>{c.endpoint}) << c.name;
    }
}

// The facility's own time limits and checks, with limits short enough for a test.
class UpdaterFacility : public UpdateRuns {
protected:
    // Builds an Updater from the app's own configuration with only the feed timeout and the stall
    // limit shortened, so these tests finish quickly.
    Updater updater(std::chrono::milliseconds feed_timeout, std::chrono::milliseconds stall) {
        auto built = build_updater(*handle);
        EXPECT_TRUE(built);
        UpdaterConfig config = built->config();
        config.feed_timeout = feed_timeout;
        config.download_stall = stall;
        return Updater::build(config).value();
    }
    // Checks the feed and expects an update. Otherwise it records the failure and returns an empty
    // AvailableUpdate.
    AvailableUpdate found(const Updater& u) {
        auto update = runtime.block_on(u.check());
        EXPECT_TRUE(update && *update);
        return update && *update ? **update : AvailableUpdate{};
    }
};

TEST_F(UpdaterFacility, AStalledHostEndsTheRunInsteadOfHoldingIt) {
    offer_good_package();
    auto u = updater(300ms, 300ms);

    // The feed's answer is held back 30 s against a 300 ms limit, so the check ends with a
    // timeout.
    service.script("GET", std::string(devservice::update_feed_path), devservice::Answer::text(204, "").after(30s));
    auto check = runtime.block_on(u.check());
    ASSERT_FALSE(check);
    EXPECT_NE(check.error().find("timed out"), std::string::npos) << check.error();

    auto update = found(u);
    // The package transfer then stalls, and the stall limit ends the download as a transfer
    // failure.
    host->put_package("/packages/setup.exe", package, devservice::Answer().stalled(1000));
    auto stalled = runtime.block_on(u.download(update));
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, DownloadFailure::Transfer);
    EXPECT_EQ(stalled.error().text, "timed out");
}

TEST_F(UpdaterFacility, ASlowDownloadThatKeepsMovingCompletes) {
    offer_good_package();
    // About a second in all, never more than 50 ms without a byte: ten times under the limit.
    auto u = updater(10s, 500ms);
    auto update = found(u);
    // 4109 / 20 + 1 = 206 bytes per chunk, so the package arrives in 20 chunks.
    host->put_package("/packages/setup.exe", package, devservice::Answer().paced(package.size() / 20 + 1, 50ms));
    auto kept = runtime.block_on(u.download(update));
    ASSERT_TRUE(kept) << kept.error().text;
    EXPECT_EQ(read_whole(kept->file).value_or(""), package);
}

TEST_F(UpdaterFacility, AKeptPackageChangedAfterItsCheckIsNotLaunched) {
    offer_good_package();
    auto u = updater(10s, 10s);
    auto kept = runtime.block_on(u.download(found(u)));
    ASSERT_TRUE(kept);
    // The kept file is replaced rather than edited in place, now holding the package plus extra
    // bytes. The install checks it again before launching and refuses it.
    std::filesystem::remove(kept->file);
    ASSERT_TRUE(write_whole(kept->file, package + "appended"));
    auto launched = u.install(*app, *kept, [] { return true; });
    ASSERT_FALSE(launched);
    EXPECT_NE(launched.error().find("no longer matches its signature"), std::string::npos) << launched.error();
    EXPECT_TRUE(app->installs().empty());

    // A second download removes the folder of the earlier one.
    auto again = runtime.block_on(u.download(found(u)));
    ASSERT_TRUE(again);
    EXPECT_FALSE(std::filesystem::exists(kept->file.parent_path())) << "an earlier download is cleared away";
    // With the predicate answering false, the install is postponed and nothing is launched.
    EXPECT_EQ(u.install(*app, *again, [] { return false; }), Launch::Postponed);
    EXPECT_TRUE(app->installs().empty());
}

}  // namespace
}  // namespace vexo
