// The whole program on a desktop, as a person uses it: journeys run in the order of the table on one
// test desktop (Xvfb, openbox, a compositor, trayer, a session bus with an accessibility bus and an
// unlocked keyring, a sound server with a virtual microphone), the real program against the
// stand-in service, the test application and xterm receiving the words. Each journey saves a
// screenshot of each step and asserts on what the person sees and gets: the text read back from
// the application, the clipboard read by xclip, the kept history, and what the program's pages say
// (read on the accessibility bus, where a screen reader reads them). The time from letting go of the
// keys to the last character's arrival is printed for each dictation ("release-to-typed").
//
// The journeys build on one another (the sign-in of the first one, the history of the dictations);
// they share one run of the program until the last one quits and starts it again.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "account/dictation_history.hpp"
#include "account/sealed_bytes.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "devservice/plan_routes.hpp"
#include "desktop_support/desktop_fixture.hpp"
#include "desktop_support/desktop_processes.hpp"
#include "desktop_support/page_reader.hpp"
#include "desktop_support/sound_server.hpp"
#include "desktop_support/speaking_microphone.hpp"
#include "desktop_support/x_session.hpp"
#include "platform/linux/secret_service.hpp"
#include "support/devservice_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "support/wait.hpp"

namespace vexo::desktoptest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gtktest::XSession;

// What the stand-in service answers for any clip: short words on one line are typed, longer ones
// are pasted through the clipboard.
constexpr const char* kTypedWords = "Hello from the desk";
constexpr const char* kPastedWords = "These words are longer, so they travel through the clipboard.";
// What the person has on the clipboard before dictating: given back unchanged after every paste.
constexpr const char* kPersonsClipboard = "the person's own clipboard";

// Everything the journeys share, started once for the test program and ended with it.
struct Journeys {
    testsupport::TempDir folder;
    std::optional<Keyring> keyring;
    std::unique_ptr<SoundServer> sound;
    std::shared_ptr<VirtualMicrophone> mic;
    std::vector<float> clip;
    std::unique_ptr<testsupport::LocalPortLock> port_lock;
    std::unique_ptr<testsupport::DevServiceProcess> service;
    std::unique_ptr<ProgramRun> program;
    std::unique_ptr<EntryApp> app;
    XSession::Child xterm;
    fs::path typed_in_xterm;
    std::uint64_t xterm_window = 0;
    std::size_t holds = 0;        // "[dictation] start" lines so far
    std::size_t deliveries = 0;   // "[dictation] typed " lines so far
    std::uint64_t words_typed = 0;  // words of the dictations typed as they were finished
    std::vector<std::string> kept;  // what the history should hold, oldest first
    std::string why;                // why the desktop could not be started

    fs::path home() const { return folder.path() / "home"; }

    static std::unique_ptr<Journeys>& the() {
        static std::unique_ptr<Journeys> journeys;
        return journeys;
    }
    static Journeys& get() {
        auto& journeys = the();
        if (!journeys) {
            journeys = std::make_unique<Journeys>();
            journeys->start();
        }
        return *journeys;
    }

    // Ends every process the journeys started, by its id, the stand-in service before its port is
    // given up for the next user on this machine.
    ~Journeys() {
        if (program) program->stop();
        program.reset();
        app.reset();
        if (xterm.pid > 0) XSession::end_child(xterm);
        stop_service();
        port_lock.reset();
        mic.reset();
        sound.reset();
        keyring.reset();
    }

    void start() {
        auto& session = XSession::get();
        if (!session.start_accessibility_bus(why)) return;
        // The keyring is on the desktop's own bus, where the program also finds the accessibility
        // bus and the notification service, as on a person's desktop.
        keyring = Keyring::start(session.bus_address(), folder.path() / "keyring", why);
        if (!keyring) return;
        auto speaking = start_speaking_microphone(folder.path());
        if (!speaking) {
            why = speaking.error();
            return;
        }
        sound = std::move(speaking->server);
        mic = speaking->mic;
        clip = std::move(speaking->clip);

        port_lock = std::make_unique<testsupport::LocalPortLock>();
        if (!start_service(kTypedWords)) return;

        std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", session.bus_address()}};
        for (const auto& [name, value] : sound->client_env()) env[name] = value;
        program = std::make_unique<ProgramRun>(testsupport::build_dir() / "vexo-dictation-local", home(), env);
        install_browser(home());

        app = EntryApp::start(true, "Journeys");
        if (!app) {
            why = "the test application did not start";
            return;
        }
        // A terminal whose input goes to a file as it is typed (no line end needed).
        typed_in_xterm = folder.path() / "typed-in-xterm";
        xterm = XSession::spawn_child({"xterm", "-geometry", "80x10+60+620", "-title", "Terminal", "-e", "sh", "-c",
                                       "stty -icanon; exec cat > '" + typed_in_xterm.string() + "'"});
        xterm_window = session.wait_window_of(xterm.pid);
        if (!xterm_window) why = "xterm's window never came";
    }

    bool start_service(const std::string& words) {
        service = std::make_unique<testsupport::DevServiceProcess>();
        auto port = service->start({"--port", std::to_string(VEXO_LOCAL_PORT), "--words", words});
        if (!port) {
            why = "the stand-in service: " + port.error();
            service.reset();
            return false;
        }
        return true;
    }

    void stop_service() {
        if (service) service->stop();
        service.reset();
    }
};

// A person holds Ctrl+Super on the desktop's keyboard, speaks the clip into the microphone and lets
// go. Answers the time of the release.
std::chrono::steady_clock::time_point hold_and_speak(const std::string& step) {
    auto& j = Journeys::get();
    HeldPair keys;
    j.holds += 1;
    EXPECT_TRUE(j.program->wait_log("[dictation] start", j.holds)) << j.program->log();
    // The clip plays into the microphone while the keys are held; the live words come as it does.
    j.mic->play(j.clip);
    EXPECT_TRUE(j.program->wait_log("[dictation] pill shown", j.holds)) << j.program->log();
    screenshot(step + "-listening");
    EXPECT_TRUE(j.mic->wait_played(60s));
    screenshot(step + "-words-at-the-caret");
    return keys.release();
}

void print_release_to_typed(const std::string& journey, std::chrono::steady_clock::time_point released) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released);
    std::printf("release-to-typed %s: %lld ms\n", journey.c_str(), static_cast<long long>(ms.count()));
    std::fflush(stdout);
}

// The program's own account of its latest delivery ("typed N characters, T ms after release").
void print_programs_delivery() {
    const std::string log = Journeys::get().program->log();
    const auto at = log.rfind("[dictation] typed ");
    if (at == std::string::npos) return;
    std::printf("  the program: %s\n", log.substr(at, log.find('\n', at) - at).c_str());
    std::fflush(stdout);
}

// Waits until the page `page` shows `words` (a name or a text that begins with them), read on the
// desktop's accessibility bus.
::testing::AssertionResult page_comes_to_show(const std::string& page, const std::string& words) {
    return desktoptest::page_comes_to_show(Journeys::get().program->pid(), XSession::get().bus_address(), page, words);
}

std::uint64_t word_count(const std::string& text) {
    std::uint64_t words = 0;
    bool in_word = false;
    for (const char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t';
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

// A count as the pages write it in English: digits grouped by thousands with commas.
std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string clipboard_text() {
    auto bytes = read_clipboard("UTF8_STRING");
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(nothing)");
}

// The person's own text on the clipboard, owned by the test application as any program would.
void put_persons_clipboard() {
    auto& j = Journeys::get();
    ASSERT_TRUE(j.app->copy(kPersonsClipboard));
    ASSERT_EQ(clipboard_text(), kPersonsClipboard);
}

std::optional<HistoryKey> stored_history_key() {
    platform::linux_desktop::SecretServiceStore store{"vexo.test.journeys"};
    auto read = store.credential_get("ai.vexo.dictation", history_key_account);
    if (read.kind != platform::CredentialRead::Kind::Found) return std::nullopt;
    auto bytes = base64_decode(read.text, Base64::Standard);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    HistoryKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// The texts of the kept dictations, oldest first, as the history page lists them.
std::vector<std::string> history_texts() {
    auto key = stored_history_key();
    if (!key) return {"(no history key in the keyring)"};
    auto bytes = read_whole(Journeys::get().program->app_folder() / "dictation-history.bin");
    if (!bytes) return {};
    auto history = load_history(*key, std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!history) return {"(the history does not open)"};
    std::vector<std::string> texts;
    for (const auto& entry : history->entries) texts.push_back(entry.text);
    return texts;
}

// --- the journeys ---

// The settings window's account card, the first card of the General page the window opens on,
// read at two places (window coordinates): its round picture, the brand's yellow once the card is
// drawn, and the right end of the wide "Sign in" button that only the signed-out card has.
enum class Card { NotDrawn, SignedOut, SignedIn };
Card account_card(std::uint64_t settings) {
    auto frame = XSession::get().geometry(settings);
    if (!frame) return Card::NotDrawn;
    auto yellow = [&](int x, int y) {
        auto pixel = XSession::get().pixels({frame->x + x, frame->y + y, 1, 1});
        if (pixel.empty()) return false;
        const auto r = (pixel[0] >> 16) & 0xff, g = (pixel[0] >> 8) & 0xff, b = pixel[0] & 0xff;
        return r > 200 && g > 150 && b < 90;
    };
    if (!yellow(266, 149)) return Card::NotDrawn;
    return yellow(785, 198) ? Card::SignedOut : Card::SignedIn;
}

void first_start_and_sign_in() {
    auto& j = Journeys::get();
    auto& session = XSession::get();
    std::uint64_t settings = 0;
    ASSERT_TRUE(start_and_sign_in(*j.program, [&] {
        tray_icon_centre();
        ASSERT_TRUE(session.wait_active_by([&](std::uint64_t w) { return w != j.app->window() && w != j.xterm_window; }));
        settings = session.active_window();
        EXPECT_TRUE(testsupport::eventually([&] { return account_card(settings) == Card::SignedOut; }, 30s));
        screenshot("journey-first-start-settings");
    }));
    ASSERT_TRUE(j.program->wait_log("[settings] brought to the front")) << j.program->log();
    // The card is drawn again for the signed-in person.
    EXPECT_TRUE(testsupport::eventually([&] { return account_card(settings) == Card::SignedIn; }, 30s))
        << "the account card still shows the signed-out person";
    screenshot("journey-signed-in-account-card");
}

// A dictation into one of the test application's fields: the words arrive exactly as the service
// answered them, and the person's clipboard is as it was.
void dictate_into_field(const std::string& field, const std::string& words, const std::string& journey) {
    auto& j = Journeys::get();
    put_persons_clipboard();
    ASSERT_TRUE(j.app->set_text(field, ""));
    ASSERT_TRUE(j.app->focus(field));
    const auto released = hold_and_speak("journey-" + journey);
    ASSERT_TRUE(j.app->wait_changed(field, words.size())) << j.program->log();
    print_release_to_typed(journey, released);
    EXPECT_EQ(j.app->text(field), words);
    screenshot("journey-" + journey + "-typed");
    j.deliveries += 1;
    ASSERT_TRUE(j.program->wait_log("[dictation] typed ", j.deliveries)) << j.program->log();
    print_programs_delivery();
    j.words_typed += word_count(words);
    // A paste gives the person's clipboard back once the application has read the words.
    EXPECT_TRUE(testsupport::eventually([&] { return clipboard_text() == kPersonsClipboard; }, 20s))
        << "the clipboard holds " << clipboard_text();
    j.kept.push_back(words);
}

void hold_into_the_entry() { dictate_into_field("plain", kTypedWords, "entry"); }

// Words pasted into the multi-line view: a longer text goes through the clipboard.
void hold_into_the_notes() {
    auto& j = Journeys::get();
    j.stop_service();
    ASSERT_TRUE(j.start_service(kPastedWords)) << j.why;
    dictate_into_field("notes", kPastedWords, "notes");
    j.stop_service();
    ASSERT_TRUE(j.start_service(kTypedWords)) << j.why;
}

// xterm exports nothing to the accessibility bus: no caret, no field; the words are typed all the same.
void hold_into_xterm() {
    auto& j = Journeys::get();
    auto& session = XSession::get();
    put_persons_clipboard();
    session.activate(j.xterm_window);
    ASSERT_TRUE(session.wait_active(j.xterm_window));
    const auto released = hold_and_speak("journey-xterm");
    const std::string words = kTypedWords;
    std::string typed;
    ASSERT_TRUE(testsupport::eventually([&] { return (typed = read_whole(j.typed_in_xterm).value_or("")).size() >= words.size(); }, 60s))
        << "xterm got \"" << typed << "\"\n" << j.program->log();
    print_release_to_typed("xterm", released);
    EXPECT_EQ(typed, words);
    screenshot("journey-xterm-typed");
    j.deliveries += 1;
    ASSERT_TRUE(j.program->wait_log("[dictation] typed ", j.deliveries)) << j.program->log();
    print_programs_delivery();
    j.words_typed += word_count(words);
    EXPECT_EQ(clipboard_text(), kPersonsClipboard);
    j.kept.push_back(words);
}

// A password field: nothing is typed or copied; the pill's notice says so, and tells the person to
// type the words in themselves. The words are in the history all the same, kept before the
// delivery met the field.
void hold_into_the_password() {
    auto& j = Journeys::get();
    put_persons_clipboard();
    ASSERT_TRUE(j.app->set_text("password", ""));
    ASSERT_TRUE(j.app->focus("password"));
    const std::size_t refused = j.program->log_count("[dictation] failed: secure_field");
    hold_and_speak("journey-password");
    ASSERT_TRUE(j.program->wait_log("[dictation] failed: secure_field", refused + 1)) << j.program->log();
    // The notice's words, as the pill says them to the person: its status line, which a screen
    // reader reads out (the short row drawn beside it is not among what the page gives the
    // accessibility bus).
    EXPECT_TRUE(page_comes_to_show(
        "dictation.html", "Password fields stay private, so Vorlo did not type or copy your words. Type them in yourself."));
    screenshot("journey-password-notice");
    EXPECT_EQ(j.app->text("password"), "");
    EXPECT_EQ(clipboard_text(), kPersonsClipboard);
    j.kept.push_back(kTypedWords);  // (the history check of the last journey)
}

// Two quick taps of Ctrl+Super dictate hands-free; Esc cancels it: nothing is typed.
void hands_free_then_escape() {
    auto& j = Journeys::get();
    auto& session = XSession::get();
    ASSERT_TRUE(j.app->set_text("plain", ""));
    ASSERT_TRUE(j.app->focus("plain"));
    const unsigned ctrl = session.keycode(XK_Control_L), super = session.keycode(XK_Super_L);
    for (int tap = 0; tap < 2; ++tap) {
        session.keyboard_key(ctrl, true);
        session.keyboard_key(super, true);
        session.keyboard_key(super, false);
        session.keyboard_key(ctrl, false);
    }
    j.holds += 1;
    ASSERT_TRUE(j.program->wait_log("[dictation] start", j.holds)) << j.program->log();
    // The whole clip is heard with the keys up (the microphone moves on only while it is recorded).
    j.mic->play(j.clip);
    EXPECT_TRUE(j.mic->wait_played(60s));
    screenshot("journey-hands-free-listening");
    // Esc is read as a key that is down, as a person presses it: held until the program saw it.
    const unsigned escape = session.keycode(XK_Escape);
    session.keyboard_key(escape, true);
    const bool seen = j.program->wait_log("[dictation] Esc is down: cancelling", 1);
    session.keyboard_key(escape, false);
    ASSERT_TRUE(seen) << j.program->log();
    ASSERT_TRUE(j.program->wait_log("[dictation] cancelled after", 1)) << j.program->log();
    screenshot("journey-hands-free-cancelled");
    // The cancelled hold's finish ends without typing: the next dictation's words are the only ones.
    EXPECT_EQ(j.app->text("plain"), "");
}

// The service goes away during a hold: the clip is saved; when the service is back the clip is sent
// and its words typed into the window it was meant for.
void offline_then_back() {
    auto& j = Journeys::get();
    ASSERT_TRUE(j.app->set_text("plain", ""));
    ASSERT_TRUE(j.app->focus("plain"));
    {
        HeldPair keys;
        j.holds += 1;
        ASSERT_TRUE(j.program->wait_log("[dictation] start", j.holds)) << j.program->log();
        j.mic->play(j.clip);
        j.stop_service();
        EXPECT_TRUE(j.mic->wait_played(60s));
    }
    ASSERT_TRUE(j.program->wait_log("[dictation] failed: saved_offline", 1, 90s)) << j.program->log();
    screenshot("journey-offline-saved");
    const auto saved = j.program->app_folder() / "pending-dictations";
    std::size_t records = 0;
    for (const auto& file : fs::directory_iterator(saved)) records += file.path().extension() == ".json";
    EXPECT_EQ(records, 1u);
    EXPECT_EQ(j.app->text("plain"), "");

    ASSERT_TRUE(j.start_service(kTypedWords)) << j.why;
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(j.app->wait_changed("plain", std::string(kTypedWords).size())) << j.program->log();
    print_release_to_typed("offline-clip-after-the-service-came-back", back);
    EXPECT_EQ(j.app->text("plain"), kTypedWords);
    ASSERT_TRUE(j.program->wait_log("[net] sent saved dictations: Flushed { typed: 1", 1, 60s)) << j.program->log();
    screenshot("journey-offline-typed-when-back");
    std::size_t left = 0;
    for ([[maybe_unused]] const auto& file : fs::directory_iterator(saved)) ++left;
    EXPECT_EQ(left, 0u);
    j.kept.push_back(kTypedWords);
}

// The paste-last chord types the newest kept dictation again.
void paste_last() {
    auto& j = Journeys::get();
    ASSERT_FALSE(j.kept.empty());
    put_persons_clipboard();
    ASSERT_TRUE(j.app->set_text("notes", ""));
    ASSERT_TRUE(j.app->focus("notes"));
    XSession::get().chord({XK_Alt_L, XK_Shift_L, XK_v});
    ASSERT_TRUE(j.app->wait_changed("notes", j.kept.back().size())) << j.program->log();
    EXPECT_EQ(j.app->text("notes"), j.kept.back());
    EXPECT_TRUE(j.program->wait_log("[dictation] paste last: typed", 1)) << j.program->log();
    screenshot("journey-paste-last");
    EXPECT_TRUE(testsupport::eventually([&] { return clipboard_text() == kPersonsClipboard; }, 20s))
        << "the clipboard holds " << clipboard_text();
}

// The tray panel, opened by a click on the icon, shows the account's words this week and closes with
// Escape. The count is the service's at sign-in with the words of every dictation typed since added
// by the program (the words of a saved clip sent later are not added); the limit is the plan's.
void tray_panel_shows_the_words() {
    auto& j = Journeys::get();
    const Json words = devservice::PlanOptions::free_plan()["words"];
    const std::string count = grouped(words["used"].get<std::uint64_t>() + j.words_typed) + " of " +
                              grouped(words["limit"].get<std::uint64_t>());
    show_and_close_the_tray_panel(
        "journey-tray-panel-words", [&] { EXPECT_TRUE(page_comes_to_show("tray.html", count)); }, {}, j.program.get());
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "the program's log:\n" << j.program->log();
}

// Quit from the tray panel and start again: still signed in, the kept dictations all there.
void quit_and_start_again() {
    auto& j = Journeys::get();
    auto& session = XSession::get();
    // The history is written beside the delivery, not before its report: read until it has them all.
    std::vector<std::string> kept_before;
    EXPECT_TRUE(testsupport::eventually([&] { return (kept_before = history_texts()) == j.kept; }, 20s))
        << ::testing::PrintToString(kept_before);
    const auto centre = tray_icon_centre();
    const auto before = session.active_window();
    // A click just after the panel went (the journey before closed it with Escape) is taken for
    // the press that closed it, and opens nothing: the person clicks again.
    bool shown = false;
    for (int click = 0; click < 3 && !shown; ++click) {
        session.click(centre, 1);
        shown = testsupport::eventually([&] { return session.active_window() != before; }, 20s);
    }
    ASSERT_TRUE(shown) << j.program->log();
    screenshot("journey-quit-tray-panel");
    // Up from no chosen entry reaches the last one, "Quit"; keys that came before the panel drew
    // its entries are given again.
    bool asked = false;
    for (int attempt = 0; attempt < 4 && !asked; ++attempt) {
        session.key(XK_Up);
        session.key(XK_Return);
        asked = j.program->wait_log("[tray] quit", 1, 10s);
    }
    ASSERT_TRUE(asked) << j.program->log();
    ASSERT_TRUE(j.program->wait_ended(60s)) << j.program->log();

    j.program->start();
    // One "ready" line for each start, both in the one log.
    ASSERT_TRUE(j.program->wait_log("[app] ready: ", 2)) << j.program->log_and_stacks();
    EXPECT_EQ(j.program->log_count("[app] ready: signed in"), 1u) << "the second start found the sign-in\n"
                                                                    << j.program->log();
    ASSERT_TRUE(j.program->wait_log("[settings] shown", 2)) << j.program->log_and_stacks();
    show_and_close_the_tray_panel("journey-restarted-tray-panel", {}, {}, j.program.get());
    // A panel that never drew (its page never came up) says why only in the program's log.
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "the program's log:\n" << j.program->log();
    screenshot("journey-restarted");
    EXPECT_EQ(history_texts(), kept_before);
    // A plain session's folders: the history in the data home, the log in the state home.
    EXPECT_TRUE(std::filesystem::is_regular_file(j.program->home() / "data" / "Vexo Dictation" / "dictation-history.bin"));
    EXPECT_TRUE(std::filesystem::is_regular_file(j.program->home() / "state" / "Vexo Dictation" / "logs" /
                                                 "vexo-dictation.log"));
}

}  // namespace

struct Journey {
    const char* name;
    void (*run)();
};
void PrintTo(const Journey& journey, std::ostream* out) { *out << journey.name; }

const Journey kJourneys[] = {
    {"FirstStartAndSignIn", first_start_and_sign_in},
    {"HoldIntoTheEntry", hold_into_the_entry},
    {"HoldIntoXterm", hold_into_xterm},
    {"HoldIntoTheNotes", hold_into_the_notes},
    {"HoldIntoThePassword", hold_into_the_password},
    {"PasteLast", paste_last},
    {"HandsFreeThenEscape", hands_free_then_escape},
    {"OfflineThenBack", offline_then_back},
    {"TrayPanelShowsTheWords", tray_panel_shows_the_words},
};

// Last: it quits the program and starts it again.
const Journey kThenQuit[] = {
    {"QuitAndStartAgain", quit_and_start_again},
};

class DesktopJourney : public ::testing::TestWithParam<Journey> {
protected:
    void SetUp() override {
        auto& j = Journeys::get();
        ASSERT_TRUE(j.why.empty()) << j.why;
    }
    // A program that ended on its way (a crash) says so, with its last words, in the journey that saw it.
    void TearDown() override {
        auto& j = Journeys::get();
        if (!j.program) return;
        if (auto how = j.program->ended()) ADD_FAILURE() << "the program " << *how;
    }
};

TEST_P(DesktopJourney, Runs) { GetParam().run(); }

// The journeys' processes end with the test program's run, before the desktop's.
class JourneysEnd : public ::testing::Environment {
public:
    void TearDown() override { Journeys::the().reset(); }
};
const auto* const journeys_end = ::testing::AddGlobalTestEnvironment(new JourneysEnd);

const auto journey_name = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(InOrder, DesktopJourney, ::testing::ValuesIn(kJourneys), journey_name);
INSTANTIATE_TEST_SUITE_P(ThenQuit, DesktopJourney, ::testing::ValuesIn(kThenQuit), journey_name);

}  // namespace vexo::desktoptest
