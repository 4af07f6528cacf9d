// The running hotkey service: start-up, the chooser, the raw record path, the dispatcher, the
// release guard and a hold driven through the simulated keyboard.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace vexo::hotkeys {
namespace {

using namespace std::chrono_literals;
using testing::FakeMainThread;
using testing::HotkeysTest;
using testing::refusal;
using Calls = std::vector<std::string>;

constexpr std::uint16_t kLCtrl = 0xA2, kLWin = 0x5B;

TEST_F(HotkeysTest, HoldThroughTheSimKeyboardStartsThenStopsDictation) {
    start();
    ASSERT_TRUE(logged("[hotkeys] raw keyboard input on"));
    input.press(kLCtrl);
    input.press(kLWin);
    ASSERT_TRUE(port.wait_calls(2));
    input.release(kLWin);
    input.release(kLCtrl);
    ASSERT_TRUE(port.wait_calls(3));
    EXPECT_EQ(port.calls(), (Calls{"show_ready_pill true", "start_dictation true", "start_dictation false"}));
    // The mask key went out once, when the pair pressed; its own records came back and were ignored.
    ASSERT_TRUE(testsupport::eventually([&] { return !input.sent_batches().empty(); }, std::chrono::seconds(3)));
    auto batch = input.sent_batches().front();
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].vk, 0xE8);
    EXPECT_EQ(batch[1].flags, platform::kKeyEventKeyUp);
    input.wait_raw_idle();
    EXPECT_EQ(hk_->engine_event_count(), 4u);
    EXPECT_EQ(hk_->raw_key_count(), 6u);
    // The gestures went to the settings window.
    auto fired = shell.events_named("hotkeys:fired");
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(json_compact(fired[0].second), R"({"action":"dictate","gesture":"hold"})");
    EXPECT_EQ(json_compact(fired[1].second), R"({"action":"dictate","gesture":"stop"})");
}

TEST_F(HotkeysTest, FreshInstallBindsTheDefaultPairAndWelcomesOnce) {
    start();
    auto dictate = dictate_binding();
    ASSERT_TRUE(dictate);
    EXPECT_EQ(key_names_of(dictate->chord), "Ctrl+Super");
    EXPECT_EQ(dictate->source, ChordSource::Default);
    EXPECT_EQ(hk_->pair_state_copy().bindings.size(), 1u);
    // Only the press chords are global shortcuts.
    EXPECT_EQ(shell.registered(), (Calls{"Alt+Shift+V", "Ctrl+Alt+Space"}));
    EXPECT_EQ(shell.toasts, (Calls{"Vorlo is ready | Hold Ctrl + Win to dictate | Change"}));
    EXPECT_EQ(read_json(), "{\n  \"welcomed\": true\n}");
    EXPECT_TRUE(logged("[hotkeys] start and stop Ctrl+Alt+Space bound"));
    EXPECT_TRUE(logged("[hotkeys] paste last Alt+Shift+V bound"));
    shell.activate();
    EXPECT_EQ(shell.opened_keys, 1);

    shell.toasts.clear();
    start();
    EXPECT_TRUE(shell.toasts.empty());
}

TEST_F(HotkeysTest, WelcomeThatCannotBeShownIsTriedAgain) {
    shell.toast_ok = false;
    shell.notify_ok = false;
    start();
    EXPECT_EQ(read_json(), "<missing>");
    shell.notify_ok = true;
    start();
    EXPECT_EQ(shell.notifications, (Calls{"Vorlo is ready | Hold Ctrl + Win to dictate"}));
    EXPECT_EQ(read_json(), "{\n  \"welcomed\": true\n}");
}

TEST_F(HotkeysTest, WithoutRawInputTheKeyedFallbackIsBoundAndNoticedOnce) {
    input.set_raw_registration(false);
    write_json(R"({"welcomed": true})");
    start();
    EXPECT_TRUE(logged("[hotkeys] raw keyboard input refused"));
    auto dictate = dictate_binding();
    ASSERT_TRUE(dictate);
    EXPECT_EQ(key_names_of(dictate->chord), "Ctrl+Super+Z");
    EXPECT_EQ(dictate->source, ChordSource::Fallback);
    EXPECT_EQ(shell.registered(), (Calls{"Alt+Shift+V", "Ctrl+Alt+Space", "Ctrl+Super+Z"}));
    const std::string notice =
        "The usual keys are taken on this computer, so you got Ctrl+Win+Z for Dictate. Change them in Vorlo's settings.";
    EXPECT_EQ(shell.toasts, (Calls{"Vorlo is ready | " + notice + " | Change"}));

    // Choosing again keeps the chord this program already holds for Dictate, and says nothing.
    hk_->apply_hotkeys(true);
    EXPECT_EQ(key_names_of(dictate_binding()->chord), "Ctrl+Super+Z");
    EXPECT_EQ(shell.toasts.size(), 1u);

    // The next start with the same outcome says nothing either.
    shell.toasts.clear();
    start();
    EXPECT_TRUE(shell.toasts.empty());
    EXPECT_EQ(key_names_of(dictate_binding()->chord), "Ctrl+Super+Z");

    // The keyed chord drives the same gestures through the shortcut handler.
    ASSERT_TRUE(shell.press("Ctrl+Super+Z", true));
    ASSERT_TRUE(port.wait_calls(2));
    ASSERT_TRUE(shell.press("Ctrl+Super+Z", false));
    ASSERT_TRUE(port.wait_calls(3));
    EXPECT_EQ(port.calls(), (Calls{"show_ready_pill true", "start_dictation true", "start_dictation false"}));
}

TEST_F(HotkeysTest, OrganisationChords) {
    write_json(R"({"dictate": "RightCtrl", "welcomed": true})");
    org.dictate = "macos: Ctrl+Super+K; windows: Ctrl+Alt+K";
    org.hotkeys_locked = true;
    start();
    EXPECT_EQ(key_names_of(dictate_binding()->chord), "Ctrl+Alt+K");
    EXPECT_EQ(dictate_binding()->source, ChordSource::Org);
    EXPECT_TRUE(testsupport::eventually([&] {
        auto r = shell.registered();
        return std::find(r.begin(), r.end(), "Ctrl+Alt+K") != r.end();
    }, std::chrono::seconds(3)));
    EXPECT_EQ(refusal(hk_->hotkeys_set("dictate", "Ctrl+Super")),
              "Your organization set these keys, so they cannot be changed here.");

    org.hotkeys_locked = false;
    hk_->apply_hotkeys(true);
    EXPECT_EQ(key_names_of(dictate_binding()->chord), "RightCtrl");
    EXPECT_EQ(dictate_binding()->source, ChordSource::Mine);
    EXPECT_EQ(shell.registered(), (Calls{"Alt+Shift+V", "Ctrl+Alt+Space"}));

    org.dictate = "macos: Ctrl+Super+K";  // no windows part: counts as absent
    org.hotkeys_locked = true;
    hk_->apply_hotkeys(true);
    EXPECT_EQ(key_names_of(dictate_binding()->chord), "RightCtrl");
}

TEST_F(HotkeysTest, DictationSwitchedOffKeepsTheRowButBindsNothing) {
    write_json(R"({"welcomed": true})");
    org.dictation_off_reason = "Dictation is paused for your team";
    start();
    EXPECT_EQ(key_names_of(dictate_binding()->chord), "Ctrl+Super");
    EXPECT_TRUE(hk_->pair_state_copy().bindings.empty());
    Json view = hk_->hotkeys_view();
    EXPECT_EQ(view["rows"][0]["off"], "Turned off by your organization.");
    org.dictation_off_reason = "self_off";
    hk_->apply_hotkeys(false);
    EXPECT_EQ(hk_->hotkeys_view()["rows"][0]["off"], "You turned this off in Settings.");
}

TEST_F(HotkeysTest, SecondCopyLeavesTheHoldKeysAloneAndSaysSoOnce) {
    shell.mutex_outcome = MutexOutcome::AlreadyExisted;
    start();
    EXPECT_EQ(shell.mutex_name, "Local\\VexoDesktopHotkeys");
    EXPECT_TRUE(logged("[hotkeys] another app on this computer has the keys: not hooking them here"));
    EXPECT_EQ(shell.notifications, (Calls{"Another app is using the dictation keys | Another app is using the dictation "
                                          "keys. Quit it, or choose other keys in Settings."}));
    EXPECT_FALSE(input.raw_running());
    EXPECT_FALSE(dictate_binding());
    EXPECT_EQ(shell.registered(), (Calls{"Alt+Shift+V", "Ctrl+Alt+Space"}));
    EXPECT_EQ(read_json(), "{\n  \"welcomed\": false,\n  \"said\": [\n    \"second-copy\"\n  ]\n}");
    // Later re-choices keep leaving them alone.
    hk_->apply_hotkeys(true);
    EXPECT_FALSE(dictate_binding());
    EXPECT_TRUE(hk_->pair_state_copy().bindings.empty());

    shell.notifications.clear();
    start();
    EXPECT_TRUE(shell.notifications.empty());
}

// The desktop's shortcuts live on its main thread, which also runs the start. The organisation's
// configuration may arrive during the start and re-apply the keys from another thread: that thread
// waits for the main thread, and must not hold a lock the start needs meanwhile.
TEST_F(HotkeysTest, KeysAppliedFromAnotherThreadDuringTheStartWaitForItWithoutBlockingIt) {
    shell.main = std::make_unique<FakeMainThread>(10s);
    std::jthread change;
    shell.on_named_mutex = [&] {
        change = std::jthread([&] { hk_->apply_hotkeys(true); });
        // Still in the start: the other thread has chosen its keys and waits for the main thread.
        EXPECT_TRUE(testsupport::eventually([&] { return shell.main->waiting() == 1; }));
    };
    make();
    ASSERT_TRUE(shell.main->run([&] { hk_->start(json_path()); }));
    change.join();
    EXPECT_EQ(shell.main->withdrawn(), 0u) << "a thread waited for the main thread holding a lock the start needed";
    EXPECT_TRUE(logged("[hotkeys] start and stop Ctrl+Alt+Space bound"));
    // The later choice (after raw input came on) is the one in force: the pair, no keyed fallback.
    EXPECT_EQ(shell.registered(), (Calls{"Alt+Shift+V", "Ctrl+Alt+Space"}));
    auto dictate = dictate_binding();
    ASSERT_TRUE(dictate);
    EXPECT_EQ(key_names_of(dictate->chord), "Ctrl+Super");
}

TEST_F(HotkeysTest, OldDefaultDictateChordIsForgottenAtLoad) {
    write_json(R"({"dictate": "Ctrl+Alt+Space", "ask": "Ctrl+Alt+H", "welcomed": true})");
    start();
    EXPECT_EQ(key_names_of(dictate_binding()->chord), "Ctrl+Super");
    EXPECT_FALSE(hk_->state_copy()->saved.ask);
}

TEST_F(HotkeysTest, NotifyOnceBeforeLoadAndForKnownKeys) {
    make();
    hk_->notify_once("mic-settings-where", "Choose a microphone for Vorlo", "Open your desktop's Sound settings.");
    EXPECT_TRUE(shell.notifications.empty());
    write_json(R"({"welcomed": true, "said": ["mic-settings-where"]})");
    start();
    std::string before = read_json();
    hk_->notify_once("mic-settings-where", "Choose a microphone for Vorlo", "Open your desktop's Sound settings.");
    EXPECT_TRUE(shell.notifications.empty());
    EXPECT_EQ(read_json(), before);
}

TEST_F(HotkeysTest, RawRecordPathIgnoresInjectedAndMaskKeys) {
    input.set_raw_registration(false);
    start();
    const std::uint64_t events = hk_->engine_event_count();
    port.set_recording(true);
    hk_->on_raw_record({0x11, 0x1D, 0, true});
    hk_->on_raw_record({0x41, 0x1E, 0, true});
    hk_->on_raw_record({0xE8, 0, 0, true});
    hk_->on_raw_record({0xE8, 0, 0, false});
    hk_->on_raw_record({0xFF, 0, 0, false});
    EXPECT_EQ(hk_->engine_event_count(), events);
    EXPECT_TRUE(logged("[hotkeys] an injected Key11 down while listening: not from a keyboard, ignored"));
    auto all = logs();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& l) { return l.find("injected") != l.npos; }), 1);
    EXPECT_EQ(hk_->recent_keys_text().substr(0, 9), "~+Key11@-");
}

TEST_F(HotkeysTest, EscDismissesANoticeOnce) {
    input.set_raw_registration(false);
    start();
    port.set_notice_shown(true);
    hk_->on_raw_record({0x1B, 1, 0, false});
    hk_->on_raw_record({0x1B, 1, platform::kRawKeyBreak, false});
    hk_->on_raw_record({0x1B, 1, 0, false});
    EXPECT_EQ(port.calls(), (Calls{"hide_pill"}));
    auto all = logs();
    EXPECT_EQ(std::count(all.begin(), all.end(), "[dictation] Esc: notice dismissed\n"), 1);
}

TEST_F(HotkeysTest, DispatcherRespectsTheTryTheKeysMode) {
    start();
    hk_->hotkeys_trying(true, "tray");
    EXPECT_FALSE(hk_->keys_trying());
    hk_->hotkeys_trying(true, "settings");
    ASSERT_TRUE(hk_->keys_trying());

    shell.focused = true;
    hk_->dispatch_one(FiredAction::start());
    hk_->dispatch_one(FiredAction::ready(HotkeyFeature::Dictate));
    EXPECT_TRUE(port.calls().empty());
    EXPECT_EQ(shell.events_named("hotkeys:fired").size(), 1u);

    shell.focused = false;
    hk_->dispatch_one(FiredAction::start());
    shell.focused = std::nullopt;  // the window is closed
    hk_->dispatch_one(FiredAction::lock());
    hk_->dispatch_one(FiredAction::cancel());
    port.set_recording(false);
    hk_->dispatch_one(FiredAction::lock());
    EXPECT_EQ(port.calls(), (Calls{"start_dictation true", "hands_free locked", "stop_dictation cancel",
                                   "hands_free requested", "start_dictation true"}));
    EXPECT_TRUE(logged("[dictation] another key went down with the dictation keys: cancelling"));
}

TEST_F(HotkeysTest, ReleaseGuardLetsGoOnTheThirdMismatch) {
    release_guard_period = 1h;  // the test runs the guard's passes itself
    start();
    input.press(kLCtrl);
    input.press(kLWin);
    ASSERT_TRUE(port.wait_calls(2));
    ASSERT_TRUE(port.recording());
    hk_->wait_dispatcher_idle();
    input.set_key_state(kLWin, false);  // the key-up never reached raw input

    std::uint8_t remembered = 0;
    int count = 0;
    hk_->release_guard_pass(remembered, count);
    input.set_key_state(kLWin, true);  // one mismatch, then the keys agree again
    hk_->release_guard_pass(remembered, count);
    EXPECT_EQ(count, 0);
    input.set_key_state(kLWin, false);
    hk_->release_guard_pass(remembered, count);
    hk_->release_guard_pass(remembered, count);
    EXPECT_EQ(port.calls().size(), 2u);
    hk_->release_guard_pass(remembered, count);
    ASSERT_EQ(port.calls().size(), 3u);
    EXPECT_EQ(port.calls().back(), "stop_hold 1");
    std::string line;
    for (const std::string& l : logs())
        if (l.find("release guard") != l.npos) line = l;
    EXPECT_EQ(line.substr(0, line.find("; recent: ")),
              "[hotkeys] the keys are up but the hold went on: let go by the release guard (machine 0b01001, system "
              "0b00001, lock free, dispatcher idle)");
    // Nothing is recording any more: the guard rests.
    hk_->release_guard_pass(remembered, count);
    EXPECT_EQ(count, 0);
}

// The guard sleeps between holds: it has something to watch only while the dictation pair is
// held in the engine or it remembers a set from a pass.
TEST_F(HotkeysTest, ReleaseGuardWatchesOnlyWhileThePairIsHeld) {
    release_guard_period = 1h;  // the test asks the guard itself
    start();
    EXPECT_FALSE(hk_->release_guard_watching(0)) << "at rest";
    input.press(kLCtrl);
    EXPECT_FALSE(hk_->release_guard_watching(0)) << "one key of the pair";
    input.press(kLWin);
    ASSERT_TRUE(port.wait_calls(2));
    EXPECT_TRUE(hk_->release_guard_watching(0)) << "the pair held";
    input.release(kLWin);
    input.release(kLCtrl);
    ASSERT_TRUE(port.wait_calls(3));
    input.wait_raw_idle();
    EXPECT_FALSE(hk_->release_guard_watching(0)) << "let go";
    EXPECT_TRUE(hk_->release_guard_watching(0b01001)) << "a set remembered from a pass";
}

// Asleep since the start, the guard is woken by the pair going down and lets go of a hold whose
// key-up never reached raw input, as it did when it looked ten times a second.
TEST_F(HotkeysTest, ReleaseGuardAsleepAtRestStillLetsGoAHoldWhoseKeyUpWasMissed) {
    release_guard_period = 20ms;
    start();
    input.press(kLCtrl);
    input.press(kLWin);
    ASSERT_TRUE(port.wait_calls(2));
    input.set_key_state(kLWin, false);  // the key-up never reached raw input
    ASSERT_TRUE(port.wait_calls(3));
    EXPECT_EQ(port.calls().back(), "stop_hold 1");
}

}  // namespace
}  // namespace vexo::hotkeys
