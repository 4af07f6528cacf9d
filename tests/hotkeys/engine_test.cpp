// The key engine on a fake clock: scripted key records, the hold timer's ticks as the timer thread
// would run them, and a pipeline stand-in that starts recording a little after it is asked to.
#include "hotkeys/engine.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace vexo::hotkeys {
namespace {

// Maps each script key name to the code that both FakeKeys and key_event_for_vk are indexed by;
// run looks names up with at(), so a misspelt name throws std::out_of_range instead of pressing
// some other key.
const std::map<std::string, std::uint16_t>& vk_names() {
    static const std::map<std::string, std::uint16_t> names{
        {"LCtrl", 0xA2}, {"RCtrl", 0xA3}, {"LWin", 0x5B}, {"RWin", 0x5C}, {"LShift", 0xA0}, {"RShift", 0xA1},
        {"LAlt", 0xA4},  {"RAlt", 0xA5},  {"Esc", 0x1B},  {"Space", 0x20}, {"A", 'A'},     {"B", 'B'},
        {"K", 'K'},      {"Z", 'Z'},
    };
    return names;
}

// Holds the whole keyboard as the engine reads it back; run writes every scripted record here,
// lost ones included, so a key whose record never reaches raw_step still reads as up or down at a
// later event.
struct FakeKeys : KeyStateReader {
    std::array<bool, 256> down{};
    bool key_down(std::uint16_t vk) override { return down[vk]; }
};

// Plays a script against one engine as the program would: each record becomes a raw_step, each
// hold-timer tick a tick call, and emit turns fired actions into "time Name; " text while playing
// the pipeline's part of setting and clearing recording.
struct Harness {
    KeyEngine engine;
    FakeKeys keys;
    bool ctrl_alone = false;
    bool single_modifier = false;
    std::uint64_t start_lag = 20;  // the pipeline sets `recording` this long after a start
    bool recording = false;
    // When set, the time from which the pipeline reports recording; pipeline() moves it into
    // recording once the clock reaches it.
    std::optional<std::uint64_t> recording_from;
    std::vector<std::string> log;
    std::ostringstream fired;

    // Hold timer: parked, or ticking at these times; a wake while busy is remembered.
    std::vector<std::uint64_t> ticks;
    // Set by a wake that arrives while ticks are still queued, so the timer rearms after its last
    // queued tick instead of replacing the ticks it is running.
    bool wake_pending = false;

    // Only the four listed texts give a binding; any other leaves the engine with none. "Ctrl"
    // sets both single-modifier flags and "RightCtrl" only single_modifier. The setup's output is
    // dropped, so nothing it fires shows in a result.
    explicit Harness(std::string_view binding) {
        std::vector<PairBinding> bindings;
        if (binding == "Ctrl+Super") bindings.push_back({HotkeyFeature::Dictate, 0x09});
        if (binding == "Ctrl") bindings.push_back({HotkeyFeature::Dictate, 0x01}), ctrl_alone = single_modifier = true;
        if (binding == "RightCtrl") bindings.push_back({HotkeyFeature::Dictate, 0x21}), single_modifier = true;
        if (binding == "Ask") bindings.push_back({HotkeyFeature::Ask, 0x0A});
        StepOutput out;
        engine.set_bindings(bindings, 0, out);
    }

    // Called before each tick and each record, so the engine sees recording only from the lag's
    // end: a DictateStart at 260 with the default lag of 20 reads as recording from 280 on.
    void pipeline(std::uint64_t now) {
        if (recording_from && now >= *recording_from) recording = true, recording_from.reset();
    }

    // A start, or a lock while not recording, begins recording after start_lag; a stop or cancel
    // ends it at once and drops any start still to come.
    void emit(std::uint64_t now, const StepOutput& out) {
        for (const FiredAction& a : out.fired) {
            fired << now << ' ' << write_fired_action_name(a) << "; ";
            // A double-tap lock fires DictateLock with no DictateStart before it, so the lock
            // alone must start the recording; a lock during a running recording leaves it as it
            // is.
            if (a.kind == FiredAction::Kind::DictateStart || (a.kind == FiredAction::Kind::DictateLock && !recording))
                recording_from = now + start_lag;
            if (a.kind == FiredAction::Kind::DictateStop || a.kind == FiredAction::Kind::DictateCancel)
                recording = false, recording_from.reset();
        }
        for (const std::string& line : out.logs) log.push_back(line);
    }

    // A parked timer ticks 255 and 305 ms after the wake: Ready at 5 gives ticks at 260 and 310,
    // which is why the table's holds start at 260.
    void wake(std::uint64_t now) {
        if (ticks.empty()) ticks = {now + 255, now + 305};
        else wake_pending = true;
    }

    // Runs every queued tick due at or before t, oldest first, each after pipeline() so the tick
    // sees the recording state of that moment.
    void run_ticks_until(std::uint64_t t) {
        while (!ticks.empty() && ticks.front() <= t) {
            std::uint64_t at = ticks.front();
            ticks.erase(ticks.begin());
            pipeline(at);
            StepOutput out;
            engine.tick(at, out);
            emit(at, out);
            // The remembered wake rearms from the last tick's time, not the wake's, so its ticks
            // follow the current batch.
            if (ticks.empty() && wake_pending) wake_pending = false, ticks = {at + 255, at + 305};
        }
    }

    // "0 +LCtrl; 5 +LWin; 300 -LWin; 305 -LCtrl". "!-X" loses the record (key state only).
    std::string run(std::string_view script) {
        std::istringstream in{std::string(script)};
        std::string item;
        std::uint64_t last = 0;
        while (std::getline(in, item, ';')) {
            std::istringstream parts(item);
            std::uint64_t t;
            std::string token;
            // Each item is "<time> <token>": +Name or -Name, optionally preceded by !, or end.
            parts >> t >> token;
            run_ticks_until(t);
            pipeline(t);
            last = t;
            // A lost record changes only FakeKeys; with no raw_step the engine must notice the key
            // at a later event, as the lost key-up row shows with DictateStop at 600 rather than
            // 400.
            bool lost = token[0] == '!';
            if (lost) token.erase(0, 1);
            if (token == "end") {  // the pipeline ends the recording on its own
                // The engine is not told; only the StepInput of a later record carries the change.
                recording = false;
                continue;
            }
            bool down = token[0] == '+';
            std::uint16_t vk = vk_names().at(token.substr(1));
            keys.down[vk] = down;
            if (lost) continue;
            auto event = key_event_for_vk(vk);
            // Key state is read after this record is applied, and the keyboard itself goes along
            // for further reads.
            StepInput step{t, held_modifiers(keys), recording, ctrl_alone, single_modifier, &keys};
            StepOutput out;
            engine.raw_step(*event, down, step, out);
            emit(t, out);
            if (out.pending) wake(t);
        }
        // Two seconds past the last record lets every queued tick, and any rearmed by a remembered
        // wake, run before the result is read.
        run_ticks_until(last + 2000);
        std::string text = fired.str();
        // Drops the "; " after the last action; with nothing fired the text stays empty, as the
        // rows expecting "" need.
        if (text.size() >= 2) text.resize(text.size() - 2);
        return text;
    }
};

// One table row: the Harness binding text, the key script and the exact fired text; name only
// labels a failure.
struct Gesture {
    std::string_view name;
    std::string_view binding;
    std::string_view script;
    std::string_view fires;
};

// The 400 ms and 401 ms double-tap rows differ only in the second LWin release, at 500 or 501, so
// the lock depends on that release coming by 500. In the Ask row the Hold comes at 1310, the
// second tick after the press at 1005, not the first at 1260.
TEST(KeyEngine, GestureTable) {
    const Gesture cases[] = {
        {"hold over 250 ms", "Ctrl+Super", "0 +LCtrl; 5 +LWin; 300 -LWin; 305 -LCtrl",
         "5 Ready(Dictate); 260 DictateStart; 300 DictateStop"},
        {"hold of 249 ms", "Ctrl+Super", "0 +LCtrl; 5 +LWin; 254 -LWin; 260 -LCtrl",
         "5 Ready(Dictate); 254 Retract(Dictate)"},
        {"hold of exactly 250 ms started by a key event", "Ctrl+Super", "0 +LCtrl; 5 +LWin; 255 +A; 256 -A",
         "5 Ready(Dictate); 255 Retract(Dictate)"},
        {"Super first, then Ctrl", "Ctrl+Super", "0 +LWin; 5 +LCtrl; 400 -LCtrl; 410 -LWin",
         "5 Ready(Dictate); 260 DictateStart; 400 DictateStop"},
        {"right Ctrl with Super", "Ctrl+Super", "0 +RCtrl; 5 +RWin; 400 -RWin; 410 -RCtrl",
         "5 Ready(Dictate); 260 DictateStart; 400 DictateStop"},
        {"double tap at 400 ms", "Ctrl+Super",
         "0 +LCtrl; 5 +LWin; 100 -LWin; 110 -LCtrl; 400 +LCtrl; 405 +LWin; 500 -LWin; 510 -LCtrl",
         "5 Ready(Dictate); 100 Retract(Dictate); 405 Ready(Dictate); 500 Retract(Dictate); 500 DictateLock"},
        {"double tap at 401 ms", "Ctrl+Super",
         "0 +LCtrl; 5 +LWin; 100 -LWin; 110 -LCtrl; 400 +LCtrl; 405 +LWin; 501 -LWin; 510 -LCtrl",
         "5 Ready(Dictate); 100 Retract(Dictate); 405 Ready(Dictate); 501 Retract(Dictate)"},
        {"hands-free stopped by a short press", "Ctrl+Super",
         "0 +LCtrl; 5 +LWin; 100 -LWin; 110 -LCtrl; 200 +LCtrl; 205 +LWin; 300 -LWin; 310 -LCtrl;"
         "2000 +LCtrl; 2005 +LWin; 2050 -LWin; 2060 -LCtrl",
         "5 Ready(Dictate); 100 Retract(Dictate); 205 Ready(Dictate); 300 Retract(Dictate); 300 DictateLock;"
         " 2050 DictateStop"},
        {"hands-free stopped by a long press", "Ctrl+Super",
         "0 +LCtrl; 5 +LWin; 100 -LWin; 110 -LCtrl; 200 +LCtrl; 205 +LWin; 300 -LWin; 310 -LCtrl;"
         "2000 +LCtrl; 2005 +LWin; 3000 -LWin; 3010 -LCtrl",
         "5 Ready(Dictate); 100 Retract(Dictate); 205 Ready(Dictate); 300 Retract(Dictate); 300 DictateLock;"
         " 3000 DictateStop"},
        {"spoiled by Shift, then nothing until all keys are up", "Ctrl+Super",
         "0 +LCtrl; 5 +LWin; 300 +LShift; 320 -LShift; 400 -LWin; 500 +LWin; 600 -LWin; 700 -LCtrl;"
         " 800 +LCtrl; 805 +LWin; 900 -LWin; 905 -LCtrl",
         "5 Ready(Dictate); 260 DictateStart; 300 DictateCancel; 805 Ready(Dictate); 900 Retract(Dictate)"},
        {"spoiled by an ordinary key", "Ctrl+Super", "0 +LCtrl; 5 +LWin; 300 +A; 301 +A; 310 -A; 400 -LWin; 410 -LCtrl",
         "5 Ready(Dictate); 260 DictateStart; 300 DictateCancel"},
        {"a key held before the pair keeps it from pressing", "Ctrl+Super",
         "0 +A; 10 +LCtrl; 15 +LWin; 600 -LWin; 610 -LCtrl; 620 -A", ""},
        {"Esc spoils a running hold", "Ctrl+Super", "0 +LCtrl; 5 +LWin; 300 +Esc; 310 -Esc; 400 -LWin; 410 -LCtrl",
         "5 Ready(Dictate); 260 DictateStart; 300 DictateCancel"},
        {"a lost key-up releases the pair at the next event", "Ctrl+Super",
         "0 +LCtrl; 5 +LWin; 400 !-LWin; 600 +A; 610 -A; 620 -LCtrl",
         "5 Ready(Dictate); 260 DictateStart; 600 DictateStop"},
        {"a lost key-up of an ordinary key does not block the pair", "Ctrl+Super",
         "0 +A; 10 !-A; 1000 +LCtrl; 1005 +LWin; 1400 -LWin; 1410 -LCtrl",
         "1005 Ready(Dictate); 1260 DictateStart; 1400 DictateStop"},
        {"Ctrl alone never starts by time", "Ctrl", "0 +LCtrl; 2000 -LCtrl", ""},
        {"Ctrl alone: tap, press, long hold", "Ctrl", "0 +LCtrl; 400 -LCtrl; 1000 +LCtrl; 1600 -LCtrl",
         "1000 DictateStart; 1600 DictateStop"},
        {"Ctrl alone: tap, quick press locks, late tap stops", "Ctrl",
         "0 +LCtrl; 400 -LCtrl; 1000 +LCtrl; 1200 -LCtrl; 1500 +LCtrl; 1600 -LCtrl; 1800 +LCtrl; 1900 -LCtrl",
         "1000 DictateStart; 1200 DictateLock; 1900 DictateStop"},
        {"Ctrl alone: second press after 650 ms is a new first tap", "Ctrl",
         "0 +LCtrl; 100 -LCtrl; 751 +LCtrl; 800 -LCtrl", ""},
        {"Ctrl alone: a tap of 500 ms is no tap", "Ctrl", "0 +LCtrl; 500 -LCtrl; 600 +LCtrl; 700 -LCtrl", ""},
        {"Ctrl alone: a long press while locked does nothing", "Ctrl",
         "0 +LCtrl; 400 -LCtrl; 1000 +LCtrl; 1200 -LCtrl; 1800 +LCtrl; 2300 -LCtrl",
         "1000 DictateStart; 1200 DictateLock"},
        {"Ctrl alone: an ordinary key forgets the first tap", "Ctrl",
         "0 +LCtrl; 100 -LCtrl; 200 +A; 210 -A; 300 +LCtrl; 400 -LCtrl", ""},
        {"right Ctrl alone holds by time", "RightCtrl", "0 +RCtrl; 400 -RCtrl", "255 DictateStart; 400 DictateStop"},
        {"right Ctrl alone does not match with left Ctrl down", "RightCtrl",
         "0 +LCtrl; 10 +RCtrl; 400 -RCtrl; 410 -LCtrl", ""},
        {"Ask: tap, hold, release", "Ask",
         "0 +LAlt; 5 +LWin; 100 -LWin; 110 -LAlt; 1000 +LAlt; 1005 +LWin; 1500 -LWin; 1510 -LAlt",
         "5 Ready(Ask); 100 Ask(Tap); 1005 Ready(Ask); 1310 Ask(Hold); 1500 Ask(Release)"},
    };
    // A fresh Harness per row, so no timer tick or recording carries over between rows.
    for (const Gesture& g : cases) {
        Harness h(g.binding);
        EXPECT_EQ(h.run(g.script), g.fires) << g.name;
    }
}

TEST(KeyEngine, DoubleTapLockSurvivesTheLateRecordingStart) {
    // The pipeline takes 300 ms to set `recording`: the second modifier's key-up comes first and
    // must not wipe the lock, so the next tap still stops the hands-free dictation.
    Harness h("Ctrl+Super");
    // The lock fired at 300 schedules recording for 600, so the LCtrl release at 310 is stepped
    // with recording false; by the press at 3000 recording reads true.
    h.start_lag = 300;
    EXPECT_EQ(h.run("0 +LCtrl; 5 +LWin; 100 -LWin; 110 -LCtrl; 200 +LCtrl; 205 +LWin; 300 -LWin; 310 -LCtrl;"
                    " 3000 +LCtrl; 3005 +LWin; 3050 -LWin; 3060 -LCtrl"),
              "5 Ready(Dictate); 100 Retract(Dictate); 205 Ready(Dictate); 300 Retract(Dictate); 300 DictateLock;"
              " 3050 DictateStop");
}

TEST(KeyEngine, RecordingEndedByThePipelineClearsTheLock) {
    Harness h("Ctrl+Super");
    // Locked, recording runs (seen at 1000), then the pipeline ends it (Esc): the next press shows
    // the ready dot again and a hold starts a new dictation instead of stopping.
    EXPECT_EQ(h.run("0 +LCtrl; 5 +LWin; 100 -LWin; 110 -LCtrl; 200 +LCtrl; 205 +LWin; 300 -LWin; 310 -LCtrl;"
                    " 1000 +A; 1010 -A; 1500 end; 2000 +LCtrl; 2005 +LWin; 2400 -LWin; 2410 -LCtrl"),
              "5 Ready(Dictate); 100 Retract(Dictate); 205 Ready(Dictate); 300 Retract(Dictate); 300 DictateLock;"
              " 2005 Ready(Dictate); 2260 DictateStart; 2400 DictateStop");
    // The explicit call does the same without any key event seeing the recording.
    KeyEngine e;
    // state() hands out the engine's state for writing, so a locked dictation is set up with no
    // keys or bindings.
    e.state().dictating = e.state().locked = true;
    e.recording_ended();
    EXPECT_FALSE(e.state().dictating || e.state().locked);
}

// The numbers follow the script: 600 ms from the first release at 400 to the press at 1000, 200 ms
// from that press to its release at 1200, and 500 ms matches the press at 1500 less the starting
// press at 1000.
TEST(KeyEngine, SingleModifierLogLines) {
    Harness h("Ctrl");
    h.run("0 +LCtrl; 400 -LCtrl; 1000 +LCtrl; 1200 -LCtrl; 1500 +LCtrl; 1600 -LCtrl; 1800 +LCtrl; 1900 -LCtrl");
    EXPECT_EQ(h.log, (std::vector<std::string>{"ctrl tap 1", "ctrl press 2 after 600 ms: start",
                                               "ctrl let go after 200 ms: hands-free", "ctrl press ignored 500 ms after lock",
                                               "ctrl tap: stop"}));
}

// Only the key completing the pair asks for the mask, in the same answer that asks for the hold
// timer; the first modifier alone gets no mask.
TEST(KeyEngine, MaskRequestedWhenThePairPresses) {
    KeyEngine e;
    StepOutput out;
    e.set_bindings({{HotkeyFeature::Dictate, 0x09}}, 0, out);
    FakeKeys keys;
    auto step = [&](std::uint16_t vk, bool down, std::uint64_t t) {
        keys.down[vk] = down;
        StepOutput o;
        e.raw_step(*key_event_for_vk(vk), down, {t, held_modifiers(keys), false, false, false, &keys}, o);
        return o;
    };
    EXPECT_FALSE(step(0xA2, true, 0).mask);
    StepOutput pressed = step(0x5B, true, 5);
    EXPECT_TRUE(pressed.mask);
    EXPECT_TRUE(pressed.pending);
}

// Even with two records, run plays its ticks up to 2005, so dictation has started at 260 before
// the rebind at 1000, which then ends it with a single stop.
TEST(KeyEngine, RebindingWhileHeldReleasesThroughTheNormalPath) {
    Harness h("Ctrl+Super");
    h.run("0 +LCtrl; 5 +LWin");
    StepOutput out;
    h.engine.set_bindings({{HotkeyFeature::Dictate, 0x0A}}, 1000, out);
    ASSERT_EQ(out.fired.size(), 1u);
    EXPECT_EQ(out.fired[0], FiredAction::stop());
    EXPECT_FALSE(h.engine.state().dictating);
}

// A configuration refresh hands the chooser's unchanged bindings over again, often in the first
// seconds after start: a pair held meanwhile still starts at its hold time and stops at its release.
TEST(KeyEngine, TheSameBindingsAgainLeaveAHeldPairAlone) {
    // No harness drives a timer here, so tick is called by hand; a rebinding inside the hold time
    // and one during dictation both return nothing.
    KeyEngine e;
    StepOutput setup;
    e.set_bindings({{HotkeyFeature::Dictate, 0x09}}, 0, setup);
    FakeKeys keys;
    auto step = [&](std::uint16_t vk, bool down, std::uint64_t t, bool recording) {
        keys.down[vk] = down;
        StepOutput o;
        e.raw_step(*key_event_for_vk(vk), down, {t, held_modifiers(keys), recording, false, false, &keys}, o);
        return o.fired.to_vector();
    };
    step(0xA2, true, 0, false);
    step(0x5B, true, 5, false);
    StepOutput again, tick;
    e.set_bindings({{HotkeyFeature::Dictate, 0x09}}, 100, again);
    EXPECT_TRUE(again.fired.to_vector().empty());
    e.tick(260, tick);
    EXPECT_EQ(tick.fired.to_vector(), std::vector<FiredAction>{FiredAction::start()});
    e.set_bindings({{HotkeyFeature::Dictate, 0x09}}, 1000, again);
    EXPECT_TRUE(again.fired.to_vector().empty());
    EXPECT_EQ(step(0x5B, false, 1200, true), std::vector<FiredAction>{FiredAction::stop()});
}

// A shortcut press at 0 plays the pair's part with Ready and a timer request; tick at 255, the
// first tick a wake at 0 would give, starts dictation, and the release at 900 with recording true
// stops it.
TEST(KeyEngine, ShortcutEventsDriveTheSameSlots) {
    KeyEngine e;
    StepOutput press, tick, release;
    e.shortcut_event(HotkeyFeature::Dictate, true, 0, false, press);
    EXPECT_EQ(press.fired.to_vector(), std::vector<FiredAction>{FiredAction::ready(HotkeyFeature::Dictate)});
    EXPECT_TRUE(press.pending);
    e.tick(255, tick);
    EXPECT_EQ(tick.fired.to_vector(), std::vector<FiredAction>{FiredAction::start()});
    e.shortcut_event(HotkeyFeature::Dictate, false, 900, true, release);
    EXPECT_EQ(release.fired.to_vector(), std::vector<FiredAction>{FiredAction::stop()});
    // A Draw chord with a key fires at the press.
    StepOutput draw;
    e.shortcut_event(HotkeyFeature::Draw, true, 1000, false, draw);
    EXPECT_EQ(draw.fired.to_vector(), std::vector<FiredAction>{FiredAction::draw()});
}

}  // namespace
}  // namespace vexo::hotkeys
