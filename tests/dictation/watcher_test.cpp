/*
 * Drives the hold watcher tick by tick on a fake clock and checks how a hold ends, what it logs
 * and what it sends to the recording pill. Watched wires a FakeKeys key engine and a CaptureBuffer
 * into WatcherPorts for hold number 5; each run step moves the clock 16 ms, sets the buffer's
 * level and calls watch_tick until it returns false. Stops the watcher asks for are recorded as
 * (hold, cancelled) pairs, so a test can tell a cancel from a let-go. The last tests check the
 * level and band maths, sample_level and level_bands_of, on their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "dictation/ports.hpp"
#include "dictation/watcher.hpp"
#include "support/log_capture.hpp"

using namespace vexo;
using namespace std::chrono_literals;
using vexo::testsupport::LogCapture;

namespace {

// A key engine stub: look gives nullopt while busy and drops the missed releases unless the caller
// asks for them; dispatched actions are kept for inspection.
class FakeKeys final : public WatchKeys {
public:
    bool chord_recording() override { return recording_chord; }
    std::optional<KeysLook> look(bool find_releases) override {
        if (busy) return std::nullopt;
        KeysLook l = state;
        if (!find_releases) l.missed.clear();
        return l;
    }
    void dispatch(const std::vector<hotkeys::FiredAction>& actions) override {
        for (auto& a : actions) dispatched.push_back(a);
    }
    // Fixed text that appears at the end of the stuck-key and missed-release log lines.
    std::string recent_keys_text() override { return "LCtrl+ LWin+"; }

    KeysLook state;
    bool busy = false;
    bool recording_chord = false;
    std::vector<hotkeys::FiredAction> dispatched;
};

// A hold watched on a fake clock: 16 ms a tick, the buffer's level scripted per tick.
struct Watched {
    std::shared_ptr<FakeKeys> shared_keys = std::make_shared<FakeKeys>();
    FakeKeys& keys = *shared_keys;
    std::shared_ptr<CaptureBuffer> buffer = std::make_shared<CaptureBuffer>();
    WatchClock::time_point start = WatchClock::now();
    WatchClock::time_point now = start;
    bool open = true;
    bool esc = false;
    bool hands_free = false;
    // Each stop the watcher asked for, as (hold number, true when it cancelled).
    std::vector<std::pair<std::uint64_t, bool>> stops;
    HoldWatch watch;
    WatcherPorts deps;

    // Hold 5 is the only hold: open_hold_started gives its start time while open is true and
    // nothing otherwise, which the watcher takes as the hold gone.
    Watched() {
        watch.number = 5;
        watch.buffer = buffer;
        deps.keys = shared_keys;
        deps.esc_down = [this] { return esc; };
        deps.open_hold_started = [this](std::uint64_t n) {
            return open && n == 5 ? std::optional<WatchClock::time_point>(start) : std::nullopt;
        };
        deps.stop = [this](std::uint64_t n, hotkeys::StopHow how) {
            stops.emplace_back(n, how == hotkeys::StopHow::Cancel);
        };
        deps.hands_free = [this] { return hands_free; };
    }

    // Ticks until the watcher ends or `until` on the hold's clock; `rms_at` gives the level.
    bool run(WatchClock::duration until, const std::function<float(WatchClock::duration)>& rms_at) {
        // The level is set before each tick, so watch_tick sees the level for the time it is
        // called at; a false return ends the run at once.
        while (now - start < until) {
            now += 16ms;
            buffer->rms = rms_at(now - start);
            if (!watch_tick(watch, now, deps)) return false;
        }
        return true;
    }
    std::chrono::milliseconds at() const { return std::chrono::duration_cast<std::chrono::milliseconds>(now - start); }
};

// Voiced at 0.2 for the first 5 s, then near silent.
float speech_then_silence(WatchClock::duration t) { return t < 5s ? 0.2f : 0.001f; }

TEST(HoldWatcher, EndingTable) {
    struct Case {
        const char* name;
        std::function<void(Watched&)> setup;
        std::function<float(WatchClock::duration)> rms;
        std::optional<bool> cancel;  // none: still running after 320 s
        std::string line;
        std::chrono::milliseconds ended_by;  // the tick that ended it is at or before this
    } cases[] = {
        {"Esc cancels", [](Watched& w) { w.esc = true; }, speech_then_silence, true, "[dictation] Esc is down: cancelling\n", 16ms},
        {"the five-minute ceiling stops", [](Watched& w) { w.keys.state.pair_held = false; },
         [](WatchClock::duration) { return 0.2f; }, false, "[dictation] the five-minute ceiling: stopping\n", 300016ms},
        {"speech 5 s, then 12 s of silence with the keys held: let go", [](Watched& w) { w.keys.state.pair_held = true; },
         speech_then_silence, false,
         "[dictation] the key still reads as held, but nothing was said for 10 s: ending the hold as let go; recent keys: "
         "LCtrl+ LWin+\n",
         15120ms},
        {"the same in a hands-free hold runs to the ceiling", [](Watched& w) {
             // Hands-free sets the stuck-key rule aside, so only the ceiling ends this hold.
             w.keys.state.pair_held = true;
             w.hands_free = true;
         },
         speech_then_silence, false, "[dictation] the five-minute ceiling: stopping\n", 300016ms},
        {"a silent room is never voiced: the keys alone do not end it", [](Watched& w) { w.keys.state.pair_held = true; },
         [](WatchClock::duration) { return 0.007f; }, false, "[dictation] the five-minute ceiling: stopping\n", 300016ms},
        {"a microphone whose stream ended (unplugged) ends the hold as let go, hands-free too", [](Watched& w) {
             w.hands_free = true;
             // An ended stream stops the hold on the first tick whatever the mode.
             w.buffer->ended = true;
         },
         speech_then_silence, false, "[dictation] the microphone stopped: ending the hold as let go\n", 16ms},
        {"a busy engine skips the stuck-key rule", [](Watched& w) {
             w.keys.state.pair_held = true;
             // look returns nothing while busy, so the stuck-key rule never gets its reading.
             w.keys.busy = true;
         },
         speech_then_silence, false, "[dictation] the five-minute ceiling: stopping\n", 300016ms},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Watched w;
        c.setup(w);
        // 320 s is past the five-minute ceiling, so every case must have ended by then.
        bool running = w.run(320s, c.rms);
        ASSERT_FALSE(running) << c.name;
        ASSERT_EQ(w.stops.size(), 1u) << c.name;
        EXPECT_EQ(w.stops[0], std::make_pair(std::uint64_t(5), *c.cancel)) << c.name;
        EXPECT_TRUE(log.has(c.line)) << c.name;
        // The end must fall within nine ticks (144 ms) at or before ended_by; e.g. the ceiling's
        // first tick past 300 s is 16 ms × 18751 = 300016 ms.
        EXPECT_LE(w.at(), c.ended_by) << c.name;
        EXPECT_GT(w.at(), c.ended_by - 16ms * 9) << c.name;
    }
}

TEST(HoldWatcher, AGoneHoldEndsTheWatcherWithItsLongestPause) {
    LogCapture log;
    Watched w;
    // Voice, a 2.4 s pause, voice again; then the keys are let go.
    auto rms = [](WatchClock::duration t) { return t < 1s || (t >= 3400ms && t < 4s) ? 0.2f : 0.0005f; };
    // Voice until 1 s, a pause to 3.4 s, voice to 4 s: the 2.4 s gap is the longest, and the hold
    // stays open to 5 s.
    ASSERT_TRUE(w.run(5s, rms));
    // Once the hold reads as gone the next tick ends the watcher without asking for a stop; the
    // trailing silence since 4 s is shorter than the 2.4 s pause.
    w.open = false;
    ASSERT_FALSE(w.run(6s, rms));
    EXPECT_TRUE(w.stops.empty());
    const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(w.watch.longest_pause).count();
    EXPECT_NEAR(double(pause), 2400.0, 16.0);
    EXPECT_TRUE(log.has("[dictation] voice: longest pause " + std::to_string(pause) + " ms in this hold\n"));
}

TEST(HoldWatcher, ReleaseCheckOnEveryNinthTick) {
    LogCapture log;
    Watched w;
    // One missed stop release; the other values reappear in the log line checked below.
    w.keys.state = KeysLook{{hotkeys::FiredAction::stop()}, 0b01001, 0b00001, true, 42, 3, 1000};
    // Eight ticks pass without a release check; the ninth dispatches the missed stop.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(watch_tick(w.watch, w.now += 16ms, w.deps));
    EXPECT_TRUE(w.keys.dispatched.empty());
    ASSERT_TRUE(watch_tick(w.watch, w.now += 16ms, w.deps));
    EXPECT_EQ(w.keys.dispatched, (std::vector<hotkeys::FiredAction>{hotkeys::FiredAction::stop()}));
    EXPECT_TRUE(log.has("[hotkeys] a key release was missed: let go now (machine 0b01001, system 0b00001, 42 raw events, "
                        "3 busy skips); recent: LCtrl+ LWin+\n"));

    // While a chord is being recorded the check rests.
    w.keys.recording_chord = true;
    // Nine ticks while a chord is recorded would reach a check, yet nothing more is dispatched.
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(watch_tick(w.watch, w.now += 16ms, w.deps));
    EXPECT_EQ(w.keys.dispatched.size(), 1u);

    // No missed release, the pair held 10 s in: one line per 2 s of engine time.
    w.keys.recording_chord = false;
    w.keys.state.missed.clear();
    // Moving start back makes the hold 10 s old, so the held-pair line can be logged.
    w.start = w.now - 10s;
    auto lines = [&] {
        int n = 0;
        for (auto& l : log.lines()) n += l.starts_with("[hotkeys] the pair reads as held 10 s in: machine 0b01001, system "
                                                      "0b00001, 42 raw events, 3 busy skips");
        return n;
    };
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(watch_tick(w.watch, w.now += 16ms, w.deps));
    EXPECT_EQ(lines(), 1);
    // 1999 ms more is under the 2 s spacing; one more millisecond reaches it and logs the second
    // line.
    w.keys.state.engine_ms += 1999;
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(watch_tick(w.watch, w.now += 16ms, w.deps));
    EXPECT_EQ(lines(), 1);
    w.keys.state.engine_ms += 1;
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(watch_tick(w.watch, w.now += 16ms, w.deps));
    EXPECT_EQ(lines(), 2);
}

TEST(HoldWatcher, EachTickSendsTheLevelAndDrawsTheMeterOnlyOnAReadyPage) {
    auto& pill = recording_pill();
    install_pill_seam(pill.seam());
    pill.clear();
    // With the page not ready the level event is still sent, but no script runs.
    pill.set_page_ready(false);
    Watched w;
    w.buffer->rate = 16000;
    w.buffer->peak = 1.0f;
    ASSERT_TRUE(w.run(16ms, [](WatchClock::duration) { return 0.01f; }));
    ASSERT_EQ(pill.events("dictation://level").size(), 1u);
    // rms 0.01 is -40 dB, so its level is 10/44.
    EXPECT_NEAR(pill.events("dictation://level")[0]["rms"].get<double>(), 10.0 / 44, 1e-6);
    EXPECT_EQ(pill.events("dictation://level")[0]["peak"], 1.0);
    EXPECT_TRUE(pill.scripts().empty());
    pill.set_page_ready(true);
    ASSERT_TRUE(w.run(32ms, [](WatchClock::duration) { return 0.01f; }));
    ASSERT_EQ(pill.scripts().size(), 1u);
    // 0.227 is 10/44 rounded; the 24 bands are zero because the buffer holds no samples.
    EXPECT_EQ(pill.scripts()[0], "window.vexoLevel&&window.vexoLevel(0.227,1.000,[" +
                                     std::string("0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,") +
                                     "0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00])");
    // Reset so the shared pill leaves no state for later tests.
    pill.set_page_ready(false);
    pill.clear();
}

TEST(HoldLevels, SampleLevelTable) {
    struct Case {
        float x;
        float level;
    } cases[] = {{0.0f, 0.0f},       {-0.5f, 0.0f},       {NAN, 0.0f},         {1.0f, 1.0f},      {0.5f, (50 - 6.0206f) / 44},
                 {0.01f, 10.0f / 44}, {0.00316f, 0.0f},    {0.1f, 30.0f / 44}, {INFINITY, 1.0f}};
    // The cases fit (20·log10 x + 50)/44 held to 0..1: 0.1 is -20 dB, so 30/44; 0.00316 lies just
    // under -50 dB and gives 0; zero, negative and NaN give 0, infinity 1.
    for (auto c : cases) EXPECT_NEAR(sample_level(c.x), c.level, 1e-4) << c.x;
}

// n samples of a sine of the given frequency and amplitude at the given sample rate.
std::vector<float> tone(std::uint32_t rate, double hz, std::size_t n, double amplitude = 0.5) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = float(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
    return out;
}

// The centre frequency of band i for a microphone whose bands end at `top`.
double band_centre(std::size_t i, double top) { return 80 * std::pow(top / 80, (double(i) + 0.5) / 24); }

TEST(HoldLevels, BandsTable) {
    auto loudest = [](const std::array<float, 24>& b) { return std::size_t(std::max_element(b.begin(), b.end()) - b.begin()); };
    // A tone at a band's centre lights that band: at 16 kHz the bands reach 6000 Hz (7999 capped),
    // at 8 kHz 3999 Hz.
    struct Case {
        std::uint32_t rate;
        double top;
        std::size_t band;
    } cases[] = {{16000, 6000, 3}, {16000, 6000, 12}, {16000, 6000, 22}, {8000, 3999, 20}, {48000, 6000, 23}};
    for (auto c : cases) {
        // A 512-sample tone at the band's centre must make that band the loudest, above 0.95.
        auto b = level_bands_of(tone(c.rate, band_centre(c.band, c.top), 512), c.rate);
        EXPECT_EQ(loudest(b), c.band) << c.rate << " " << c.band;
        EXPECT_GT(b[c.band], 0.95f) << c.rate << " " << c.band;  // a 0.5 tone: -6 dB
    }
    // Zeros, too few samples or no rate: 24 zeros.
    std::array<float, 24> zero{};
    EXPECT_EQ(level_bands_of(std::vector<float>(512, 0.0f), 16000), zero);
    // 63 samples are too few, so the bands stay zero.
    EXPECT_EQ(level_bands_of(tone(16000, 1000, 63), 16000), zero);
    EXPECT_EQ(level_bands_of(tone(16000, 1000, 512), 0), zero);
    // Only the last 512 samples of the buffer count, also when they straddle two chunks.
    CaptureBuffer buffer;
    buffer.rate = 16000;
    // kChunk - 100 samples of a 200 Hz tone leave 100 slots in the first chunk, so the 512-sample
    // tail spans both chunks and the low tone must not leak in.
    buffer.samples.append(tone(16000, 200, SampleChunks<float>::kChunk - 100));
    auto tail = tone(16000, 3000, 512);
    buffer.samples.append(tail);
    EXPECT_EQ(level_bands(buffer), level_bands_of(tail, 16000));
}

}  // namespace
