// The Secret Service facility against a real keyring (gnome-keyring-daemon on a bus of the test's
// own), and the program on the test's desktop: a sign-in finished in a scripted browser that lasts
// across a restart, and a start without any keyring that changes nothing on disk.
//
// The tests share one keyring and run in the order written: the last one locks it.
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <X11/keysym.h>

#include "account/dictation_history.hpp"
#include "account/sealed_bytes.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "desktop_support/desktop_fixture.hpp"
#include "desktop_support/desktop_processes.hpp"
#include "desktop_support/x_session.hpp"
#include "gtkshell/notification_service.hpp"
#include "platform/linux/secret_service.hpp"
#include "shared/secrets.hpp"
#include "support/devservice_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "support/wait.hpp"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using desktoptest::install_browser;
using desktoptest::Keyring;
using desktoptest::screenshot;
using desktoptest::show_and_close_the_tray_panel;
using desktoptest::write_file;
using desktoptest::ProgramRun;
using gtktest::XSession;
using platform::CredentialRead;
using platform::linux_desktop::SecretServiceStore;

// The service under which the program keeps its credentials. stored_history_key and the sign-in
// test read the program's entries back under it.
constexpr const char* service_name = "ai.vexo.dictation";

// The test's desktop, and a keyring on a bus of its own that this process's GLib uses.
struct KeyringDesktop {
    // Holds the keyring's files for as long as the process runs.
    testsupport::TempDir folder;
    // Address of the bus the keyring runs on, empty when no bus could be had.
    std::string bus;
    // Empty when the keyring did not start, and SetUp then fails every test.
    std::optional<Keyring> keyring;

    // Built once, on the first call, by the lambda of a function-local static, so every test
    // shares one bus and one keyring.
    static KeyringDesktop& get() {
        static auto* desktop = [] {
            auto* d = new KeyringDesktop();  // lives until the process ends, as the keyring does
            // Brings the desktop session up before another bus is asked of it.
            XSession::get();
            std::string why;
            auto bus = XSession::get().another_bus(why);
            // A missing bus is reported but the object is still returned, with an empty bus and no
            // keyring. Each later SetUp then fails its test instead of the process stopping here.
            if (!bus) {
                ADD_FAILURE() << why;
                return d;
            }
            d->bus = *bus;
            d->keyring = Keyring::start(d->bus, d->folder.path() / "keyring", why);
            if (!d->keyring) ADD_FAILURE() << why;
            // Before anything of GLib's in this process looks for the session bus.
            setenv("DBUS_SESSION_BUS_ADDRESS", d->bus.c_str(), 1);
            return d;
        }();
        return *desktop;
    }
};

// Every test first checks that the shared keyring is up, and each test gets a fresh store.
class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(KeyringDesktop::get().keyring); }
    // The store is named by its constructor's string. The other-user check below looks for that
    // store's protection_account under the same string.
    SecretServiceStore store{"vexo.test.protection"};
};

// Views the text's own bytes without copying, so the span is valid only while that text lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The steps run in order against one service and keep their effects. Each acts and then reads
// account a, which must show the step's expected kind and text, including non-ASCII text and a
// trailing newline.
TEST_F(SecretServiceTest, CredentialsAreSetReadReplacedAndDeleted) {
    const std::string service = "vexo.test.credentials";
    struct Step {
        const char* what;
        // An ASSERT inside act returns only from the lambda, so the read that follows still runs
        // and reports.
        std::function<void()> act;
        CredentialRead::Kind kind;
        std::string text;
    };
    const std::vector<Step> steps = {
        {"nothing stored", [] {}, CredentialRead::Kind::NotFound, ""},
        {"stored", [&] { ASSERT_TRUE(store.credential_set(service, "refresh_token@http://a", "first")); },
         CredentialRead::Kind::Found, "first"},
        {"replaced", [&] { ASSERT_TRUE(store.credential_set(service, "refresh_token@http://a", "sëcond\n")); },
         CredentialRead::Kind::Found, "sëcond\n"},
        {"another account is apart",
         [&] { ASSERT_TRUE(store.credential_set(service, "refresh_token@http://b", "other")); },
         CredentialRead::Kind::Found, "sëcond\n"},
        {"deleted", [&] { ASSERT_TRUE(store.credential_delete(service, "refresh_token@http://a")); },
         CredentialRead::Kind::NotFound, ""},
        {"deleted again: nothing there is no error",
         [&] { ASSERT_TRUE(store.credential_delete(service, "refresh_token@http://a")); },
         CredentialRead::Kind::NotFound, ""},
    };
    for (const auto& step : steps) {
        step.act();
        auto read = store.credential_get(service, "refresh_token@http://a");
        EXPECT_EQ(read.kind, step.kind) << step.what << ": " << read.text;
        EXPECT_EQ(read.text, step.text) << step.what;
    }
    // After every step, account b still holds its own value, so writing and deleting account a
    // touched no other account.
    EXPECT_EQ(store.credential_get(service, "refresh_token@http://b").text, "other");
}

// Sealing the same text twice must give different bytes, and both results must open to the
// original text.
TEST_F(SecretServiceTest, ProtectedBytesOpenOnlyUnchanged) {
    const std::string plain = "the sign-in, kept in a file";
    auto sealed = store.protect(bytes_of(plain));
    ASSERT_TRUE(sealed) << sealed.error();
    auto again = store.protect(bytes_of(plain));
    ASSERT_TRUE(again);
    EXPECT_NE(*sealed, *again) << "a fresh nonce each time";
    for (const auto& s : {*sealed, *again}) {
        auto opened = store.unprotect(s);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
    }
    EXPECT_TRUE(store.protect({}).has_value()) << "empty input protects (the caller refuses empty output)";

    struct Damage {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> change;
    };
    const std::vector<Damage> damages = {
        {"a bit of the text flipped", [](auto& b) { b.back() ^= 0x01; }},
        {"a bit of the nonce flipped", [](auto& b) { b.front() ^= 0x80; }},
        {"cut short", [](auto& b) { b.resize(b.size() - 1); }},
        {"longer", [](auto& b) { b.push_back(0); }},
        {"shorter than its header", [](auto& b) { b.resize(20); }},
    };
    // Each damage starts from a fresh copy of the first sealed bytes, so one change never carries
    // into the next. Every changed copy must fail to open.
    for (const auto& d : damages) {
        auto bytes = *sealed;
        d.change(bytes);
        EXPECT_FALSE(store.unprotect(bytes)) << d.what;
    }

    // Another user's key: this one's bytes do not open under it, and opening makes no key.
    SecretServiceStore other{"vexo.test.another-user"};
    auto refused = other.unprotect(*sealed);
    ASSERT_FALSE(refused);
    // The protection account under the other store's name is still absent after its failed open.
    EXPECT_EQ(other.credential_get("vexo.test.another-user", SecretServiceStore::protection_account).kind,
              CredentialRead::Kind::NotFound);
}

// --- The program on the desktop ---

using testsupport::LocalPortLock;

// Reads the history key the program stored: a Found credential whose text decodes as standard
// Base64 to exactly 32 bytes. A missing or failed read, bad Base64 or any other length all give
// nullopt alike, so a caller cannot tell these apart.
std::optional<HistoryKey> stored_history_key(SecretServiceStore& store) {
    auto read = store.credential_get(service_name, history_key_account);
    if (read.kind != CredentialRead::Kind::Found) return std::nullopt;
    auto bytes = base64_decode(read.text, Base64::Standard);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    HistoryKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

TEST_F(SecretServiceTest, ASignInInTheBrowserLastsAcrossARestartAndTheHistoryStillOpens) {
    // The lock keeps other tests off the fixed port VEXO_LOCAL_PORT that the dev service is
    // started on.
    LocalPortLock port_lock;
    testsupport::DevServiceProcess service;
    auto port = service.start({"--port", std::to_string(VEXO_LOCAL_PORT)});
    ASSERT_TRUE(port.has_value()) << port.error();

    testsupport::TempDir dir;
    const fs::path home = dir.path() / "home";
    // The program's session bus is the test keyring's, so its secrets land where store can read
    // them.
    ProgramRun program(testsupport::build_dir() / "vexo-dictation-local", home,
                       {{"DBUS_SESSION_BUS_ADDRESS", KeyringDesktop::get().bus}});
    install_browser(home);

    ASSERT_TRUE(desktoptest::start_and_sign_in(program));
    screenshot("signed-in-through-the-browser");

    // The tokens and the history key are in the keyring, not in memory.
    const std::string origin = "http://127.0.0.1:" + std::to_string(VEXO_LOCAL_PORT);
    // Only the refresh token's presence is checked, not its text.
    EXPECT_EQ(store.credential_get(service_name, "refresh_token@" + origin).kind, CredentialRead::Kind::Found);
    std::optional<HistoryKey> key;
    // The key may be stored after the sign-in returns, so it is polled for up to 30 seconds, and
    // the lambda keeps the last read in key.
    ASSERT_TRUE(testsupport::eventually([&] { return (key = stored_history_key(store)).has_value(); },
                                        std::chrono::seconds(30)));
    program.stop();

    // Words kept before the restart, sealed under the computer's key.
    const fs::path history = program.app_folder() / "dictation-history.bin";
    // Milliseconds since the epoch. The two entries are dated two seconds and one second earlier,
    // so the older one comes first.
    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr)) * 1000;
    auto sealed = seal_history(*key, {{"kept before the restart", now - 2000}, {"and this one", now - 1000}});
    ASSERT_TRUE(sealed);
    // The file is written while the program is stopped, so the next start finds the test's
    // history.
    write_file(history, std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));

    program.start();
    // The log spans both runs, so the second ready line is the restart's, and only one of the two
    // ready lines may say signed in.
    ASSERT_TRUE(program.wait_log("[app] ready: ", 2)) << program.log_and_stacks();
    EXPECT_EQ(program.log_count("[app] ready: signed in"), 1u) << "the second start found the sign-in\n" << program.log();
    ASSERT_TRUE(program.wait_log("[settings] shown", 2)) << program.log_and_stacks();
    show_and_close_the_tray_panel("tray-panel-shown", {}, {}, &program);  // the key is asked for again
    screenshot("still-signed-in-after-a-restart");
    program.stop();

    // The stored key must still equal the one read before the restart, and the file sealed under
    // it must open with both entries in order.
    EXPECT_EQ(stored_history_key(store), key) << "the key was not made anew";
    auto bytes = read_whole(history);
    ASSERT_TRUE(bytes);
    auto opened = load_history(*key, bytes_of(*bytes));
    ASSERT_TRUE(opened) << "the history still opens";
    ASSERT_EQ(opened->entries.size(), 2u);
    EXPECT_EQ(opened->entries[0].text, "kept before the restart");
    // Neither run may log any line about this computer's key.
    EXPECT_EQ(program.log_count("[history] this computer's key"), 0u) << program.log();
}

TEST_F(SecretServiceTest, WithoutAKeyringNothingOnDiskChangesAndASignInLastsUntilTheProgramEnds) {
    LocalPortLock port_lock;
    testsupport::DevServiceProcess service;
    auto port = service.start({"--port", std::to_string(VEXO_LOCAL_PORT)});
    ASSERT_TRUE(port.has_value()) << port.error();
    testsupport::TempDir dir;
    const fs::path home = dir.path() / "home";
    // The desktop's own bus has no keyring on it, but a notification service.
    std::string why;
    // A notification service on the desktop's own bus records what the program shows, so told can
    // count the keyring notices.
    auto notices = gtktest::NotificationService::start(XSession::get().bus_address(), why);
    ASSERT_TRUE(notices) << why;
    ProgramRun program(testsupport::build_dir() / "vexo-dictation-local", home,
                       {{"DBUS_SESSION_BUS_ADDRESS", XSession::get().bus_address()}});
    install_browser(home);

    // A history and a saved clip sealed under a key this computer's keyring holds (not reachable now).
    Bytes noise(300);
    // Three hundred random bytes. The history takes the first 200 and the clip's audio takes the
    // 200 from offset 100, while the record names the clip by the same id as its two files.
    ASSERT_TRUE(random_source().fill(noise));
    const std::string noise_text(noise.begin(), noise.end());
    const fs::path history = program.app_folder() / "dictation-history.bin";
    const fs::path clips = program.app_folder() / "pending-dictations";
    const fs::path clip_record = clips / "1765700000000-0000abcd.json";
    const fs::path clip_audio = clips / "1765700000000-0000abcd.bin";
    write_file(history, noise_text.substr(0, 200));
    write_file(clip_audio, noise_text.substr(100));
    write_file(clip_record, R"({"id":"1765700000000-0000abcd","at_ms":1765700000000,"duration_ms":2500,)"
                            R"("feature":"dictation","target":null})");
    // A snapshot of all three files, compared byte for byte after both runs.
    const auto before = std::vector{read_whole(history), read_whole(clip_record), read_whole(clip_audio)};
    // Counts every notice shown so far whose summary is keyring_unavailable_title.
    auto told = [&] {
        std::size_t n = 0;
        for (const auto& shown : notices->shown()) n += shown.summary == keyring_unavailable_title;
        return n;
    };

    // Signing in still works, for this run: the tokens stay in memory.
    ASSERT_TRUE(desktoptest::start_and_sign_in(program, [&] {
        // Inside the callback given to start_and_sign_in, this waits up to 30 seconds for the
        // keyring notice before the tray panel is shown.
        ASSERT_TRUE(testsupport::eventually([&] { return told() >= 1; }, std::chrono::seconds(30)));
        show_and_close_the_tray_panel("tray-panel-shown", {}, {}, &program);  // the key is asked for again
        screenshot("no-keyring-history-locked");
    }));
    EXPECT_GE(program.log_count("[keyring] the keyring would not keep a secret"), 1u);
    ASSERT_TRUE(program.wait_log("[settings] brought to the front")) << program.log_and_stacks();
    screenshot("no-keyring-signed-in-until-quit");
    program.stop();
    // One notice for the whole run, however often the key was asked for.
    EXPECT_EQ(told(), 1u) << "told once in the run";

    // The next start: signed out again, and still nothing changed on disk.
    program.start();
    // Both runs' ready lines count here, and both must say signed out, so the first run's sign-in
    // was not kept.
    ASSERT_TRUE(program.wait_log("[app] ready: ", 2)) << program.log_and_stacks();
    EXPECT_EQ(program.log_count("[app] ready: signed out"), 2u) << program.log();
    program.stop();

    EXPECT_EQ((std::vector{read_whole(history), read_whole(clip_record), read_whole(clip_audio)}), before)
        << "the history and the saved clip are byte for byte as they were";
    // The store's own reason is not kept by the reader; one line in each run.
    EXPECT_EQ(program.log_count("[history] this computer's key could not be read (the keychain could not be read)"), 2u)
        << program.log();
}

// Last: the keyring stays locked afterwards.
TEST_F(SecretServiceTest, ALockedKeyringIsAFailureNeverAPrompt) {
    // A credential and sealed bytes made while the keyring is still open, to be tried again once
    // it is locked.
    ASSERT_TRUE(store.credential_set("vexo.test.locked", "account", "kept before locking"));
    auto sealed = store.protect(bytes_of("protected before locking"));
    ASSERT_TRUE(sealed);

    GError* error = nullptr;
    // Locks the default collection directly through libsecret, without opening a session. The lock
    // lasts for the rest of the process, which is why this test is written last and relies on
    // gtest running tests in their written order.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_TRUE(service) << (error ? error->message : "");
    SecretCollection* login = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                               SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(login) << (error ? error->message : "no default collection");
    // g_list_append builds a one-element list without taking a reference, so g_list_free frees
    // only the list, and login is released by its own unref.
    GList* objects = g_list_append(nullptr, login);
    // secret_service_lock_sync returns how many objects it locked, so zero means the collection
    // stayed open.
    ASSERT_GT(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 0)
        << (error ? error->message : "");
    g_list_free(objects);
    g_object_unref(login);
    g_object_unref(service);

    // Reads, writes and deletes each fail with the reason "the keyring is locked" and never wait
    // on a prompt.
    auto read = store.credential_get("vexo.test.locked", "account");
    EXPECT_EQ(read.kind, CredentialRead::Kind::Failed);
    EXPECT_EQ(read.text, "the keyring is locked");
    auto written = store.credential_set("vexo.test.locked", "account", "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "the keyring is locked");
    EXPECT_FALSE(store.credential_delete("vexo.test.locked", "account"));
    EXPECT_FALSE(store.protect(bytes_of("more")));
    // Even bytes sealed before the lock no longer open, so each open needs the unlocked keyring.
    EXPECT_FALSE(store.unprotect(*sealed));
}

}  // namespace
}  // namespace vexo
