/*
 * Drives a Recorder through scripted key presses and releases, and checks the step each event
 * yields: live, commit, cancel, clear or nothing. It also checks a step's JSON form and how
 * browser key codes map to key events. The fixture tests then run the hotkey service. While a
 * recording is on, raw keys and page key codes go to the recorder, and each step comes out as a
 * "hotkeys:rec" event. A time limit cancels only the recording it was armed for.
 */
#include "hotkeys/recorder.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "fixture.hpp"

namespace vexo::hotkeys {
namespace {

using namespace std::chrono_literals;
using testing::HotkeysTest;

// Modifier tokens become modifier events. Any other token must be a name key_alias knows, since
// its result is dereferenced without a check.
KeyEvent ev(std::string_view token) {
    if (token == "Ctrl") return KeyEvent::modifier(mod::ctrl);
    if (token == "RCtrl") return KeyEvent::modifier(mod::right_ctrl);
    if (token == "Alt") return KeyEvent::modifier(mod::alt);
    if (token == "Shift") return KeyEvent::modifier(mod::shift);
    if (token == "Win") return KeyEvent::modifier(mod::super);
    return KeyEvent::key(*key_alias(token));
}

std::string step_text(const std::optional<RecStep>& step) {
    // An empty optional means recorder_step had nothing to report, as for a release with nothing
    // held ("-Ctrl" gives "-").
    if (!step) return "-";
    switch (step->kind) {
        case RecStep::Kind::Live: return "live " + key_names_of(step->chord);
        case RecStep::Kind::Commit: return "commit " + key_names_of(step->chord);
        case RecStep::Kind::Cancel: return "cancel";
        case RecStep::Kind::Clear: return "clear";
    }
    return "?";
}

// "+Ctrl +Shift -Shift -Ctrl" gives the steps joined with "; ".
std::string record(std::string_view script) {
    // Each script gets a new Recorder, so held keys never carry over from one case to the next.
    Recorder r;
    std::istringstream in{std::string(script)};
    std::string token, out;
    while (in >> token) {
        if (!out.empty()) out += "; ";
        // The first character chooses press or release and the rest names the key: "+Ctrl" is a
        // Ctrl press, "-K" a K release.
        out += step_text(recorder_step(r, ev(token.substr(1)), token[0] == '+'));
    }
    return out;
}

TEST(Recorder, Sequences) {
    // A right Ctrl pressed alone is named RightCtrl. Once another key joins it, it is named plain
    // Ctrl: "+RCtrl +Win" gives Ctrl+Super.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"+Ctrl +Shift -Shift -Ctrl", "live Ctrl; live Ctrl+Shift; live Ctrl+Shift; commit Ctrl+Shift"},
        // The widest set wins; on equal counts the newer one.
        {"+Ctrl +Alt -Ctrl +Shift -Alt -Shift", "live Ctrl; live Ctrl+Alt; live Ctrl+Alt; live Alt+Shift; live Alt+Shift; commit Alt+Shift"},
        // The key takes the modifiers held when it goes down.
        {"+Ctrl +Shift -Shift +K -K -Ctrl", "live Ctrl; live Ctrl+Shift; live Ctrl+Shift; live Ctrl+K; live Ctrl+K; commit Ctrl+K"},
        {"+Escape", "cancel"},
        {"+Backspace", "clear"},
        {"+Ctrl +Escape -Escape -Ctrl", "live Ctrl; live Ctrl+Escape; live Ctrl+Escape; commit Ctrl+Escape"},
        {"+RCtrl -RCtrl", "live RightCtrl; commit RightCtrl"},
        {"+RCtrl +Win -Win -RCtrl", "live RightCtrl; live Ctrl+Super; live Ctrl+Super; commit Ctrl+Super"},
        {"+RCtrl +K -K -RCtrl", "live RightCtrl; live Ctrl+K; live Ctrl+K; commit Ctrl+K"},
        {"+A -A", "live A; commit A"},
        {"-Ctrl", "-"},
    };
    // Streaming the script names the failing case in the test output.
    for (const auto& [script, steps] : cases) EXPECT_EQ(record(script), steps) << script;
}

TEST(Recorder, StepJsonAndPageCodes) {
    Recorder r;
    recorder_step(r, ev("Ctrl"), true);
    auto live = recorder_step(r, ev("Win"), true);
    // caps lists each key as shown to the user, so Super appears as "Win". A Cancel step has a
    // null chord and empty caps.
    EXPECT_EQ(json_compact(live->to_json()), R"({"step":"live","chord":"Ctrl+Super","caps":["Ctrl","Win"]})");
    EXPECT_EQ(json_compact(RecStep{RecStep::Kind::Cancel, {}}.to_json()), R"({"step":"cancel","chord":null,"caps":[]})");
    EXPECT_EQ(page_key_event("ControlRight")->bits, mod::right_ctrl);
    EXPECT_EQ(page_key_event("MetaLeft")->bits, mod::super);
    EXPECT_EQ(page_key_event("KeyK")->name, "K");
    EXPECT_EQ(page_key_event("Digit7")->name, "7");
    // A code with no mapping gives an empty result, not a guessed key.
    EXPECT_FALSE(page_key_event("NumpadEnter"));
}

class RecordingTest : public HotkeysTest {
protected:
    std::vector<std::string> rec_steps() {
        std::vector<std::string> out;
        // Compact JSON of every "hotkeys:rec" event the shell has seen, in the order they arrived.
        for (const auto& [name, payload] : shell.events_named("hotkeys:rec")) out.push_back(json_compact(payload));
        return out;
    }
};

TEST_F(RecordingTest, RawKeysGoToTheRecorderWhileRecording) {
    start();
    hk_->hotkeys_record(true, std::nullopt);
    EXPECT_TRUE(logged("[hotkeys] recording for dictate"));
    ASSERT_TRUE(hk_->chord_recording());
    input.press(0xA4);  // left Alt: the mask key keeps the menu bar shut
    input.press('K');
    input.release('K');
    input.release(0xA4);
    // Alt down, K down, K up, Alt up gives four steps: live Alt, live Alt+K, live Alt+K, commit
    // Alt+K.
    ASSERT_TRUE(testsupport::eventually([&] { return rec_steps().size() == 4; }, std::chrono::seconds(3)));
    EXPECT_EQ(rec_steps().back(), R"({"step":"commit","chord":"Alt+K","caps":["Alt","K"]})");
    // A commit ends the recording and clears the recorder from the state, and recorded keys never
    // reach the dictation port.
    EXPECT_FALSE(hk_->chord_recording());
    EXPECT_FALSE(hk_->state_copy()->recorder);
    EXPECT_TRUE(port.calls().empty());
    ASSERT_TRUE(testsupport::eventually([&] { return input.sent_batches().size() == 1; }, std::chrono::seconds(3)));
}

TEST_F(RecordingTest, PageKeysAndStop) {
    start();
    hk_->hotkeys_page_key("ControlLeft", true);  // not recording: ignored
    EXPECT_TRUE(rec_steps().empty());
    hk_->hotkeys_record(true, std::string("toggle"));
    EXPECT_TRUE(logged("[hotkeys] recording for toggle"));
    hk_->hotkeys_page_key("ControlLeft", true);
    hk_->hotkeys_page_key("Hyper", true);  // names nothing: ignored
    hk_->hotkeys_page_key("Space", true);
    // "Hyper" produced no step, so only the two real keys show.
    EXPECT_EQ(rec_steps(), (std::vector<std::string>{R"({"step":"live","chord":"Ctrl","caps":["Ctrl"]})",
                                                     R"({"step":"live","chord":"Ctrl+Space","caps":["Ctrl","Space"]})"}));
    hk_->hotkeys_record(false, std::nullopt);
    EXPECT_FALSE(hk_->chord_recording());
    EXPECT_FALSE(hk_->state_copy()->recorder);
}

TEST_F(RecordingTest, TimeoutCancelsOnlyTheCurrentRecording) {
    // The time limits pass when the test says so.
    std::vector<std::function<void()>> limits;
    // The timer hook keeps each callback instead of timing it, so the test fires the limits by
    // hand. Every recording asks for 15000ms.
    record_timer = [&](std::chrono::milliseconds limit, std::function<void()> fire) {
        EXPECT_EQ(limit, 15000ms);
        limits.push_back(std::move(fire));
    };
    start();
    hk_->hotkeys_record(true, std::nullopt);
    hk_->hotkeys_record(false, std::nullopt);
    hk_->hotkeys_record(true, std::nullopt);  // a new generation: the first limit does nothing
    ASSERT_EQ(limits.size(), 2u);
    // This limit belongs to the recording already stopped, so firing it emits nothing and the
    // second recording stays on.
    limits[0]();
    EXPECT_TRUE(rec_steps().empty());
    EXPECT_TRUE(hk_->chord_recording());
    limits[1]();
    EXPECT_EQ(rec_steps(), (std::vector<std::string>{R"({"step":"cancel","chord":null,"caps":[]})"}));
    EXPECT_FALSE(hk_->chord_recording());
}

TEST_F(RecordingTest, TheEnginesOwnTimerCancelsARecording) {
    // A 5ms limit lets the engine's own timer fire well within the three-second wait.
    record_timeout = 5ms;
    start();
    hk_->hotkeys_record(true, std::nullopt);
    ASSERT_TRUE(testsupport::eventually([&] { return !rec_steps().empty(); }, std::chrono::seconds(3)));
    EXPECT_EQ(rec_steps(), (std::vector<std::string>{R"({"step":"cancel","chord":null,"caps":[]})"}));
    EXPECT_FALSE(hk_->chord_recording());
}

}  // namespace
}  // namespace vexo::hotkeys
