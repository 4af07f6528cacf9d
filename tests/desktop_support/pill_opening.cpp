/*
 * Measures how the dictation pill's capsule widens on the screen after the keys go down, from
 * frames a FrameWatch kept. capsule_width finds the drawn width in a band of rows near the
 * window's bottom, and read_opening turns one hold's frames into widths and times since the key
 * went down. reach_full_width then finds when the full width came and what the bar did on the way.
 * OpeningWatch needs key_down before opened: key_down notes the resting frame and time and drops
 * earlier frames. BusyLoops spins one child process per core while it lives, and print_openings
 * sums up many holds as medians and 95th percentiles.
 */
#include "desktop_support/pill_opening.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

namespace vexo::desktoptest {
namespace {

// The capsule's centre line lies this far above the window's bottom (the pill page's layout).
constexpr int kCapsuleLine = 36;
// Rows above and below the line read: within the resting capsule (16 px high).
constexpr int kBand = 5;
// Colour steps smaller than this are the desktop's own (none on the tests' plain background).
constexpr int kStep = 24;
// A width this much below the resting capsule's is a narrower drawing, not rounding.
constexpr int kSlack = 3;
// The keys held this long start the dictation; the bar's timer comes with it.
constexpr double kDictationStartsMs = 250;

// Sums the absolute differences of the red, green and blue bytes; the top byte is ignored.
// 0x000000 against 0x0a0a0a gives 30 and differs; against 0x080808 it gives 24 and does not.
bool differs(std::uint32_t a, std::uint32_t b) {
    const int dr = std::abs(int((a >> 16) & 0xff) - int((b >> 16) & 0xff));
    const int dg = std::abs(int((a >> 8) & 0xff) - int((b >> 8) & 0xff));
    const int db = std::abs(int(a & 0xff) - int(b & 0xff));
    return dr + dg + db > kStep;
}

// Negative for frames captured before the key went down.
double ms(FrameWatch::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

// Keeps the last match in the log, so the latest reported place wins: "[dictation] pill at -10,20
// size 300x40" gives {-10, 20, 300, 40}. There is none when no line matches.
std::optional<platform::Rect> logged_pill_place(const std::string& log) {
    static const std::regex line(R"(\[dictation\] pill at (-?\d+),(-?\d+) size (\d+)x(\d+))");
    std::optional<platform::Rect> found;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        found = platform::Rect{std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4])};
    return found;
}

// A frame of the wrong size gives 0. Each row of the band is compared with its own first pixel,
// taken as the background. The widest span over all rows counts: with a 200-px window where one
// row differs at x 50 to 149, the width is 100. A band with no differing pixel gives 0.
int capsule_width(const Pixels& frame, int width, int height) {
    if (frame.size() != static_cast<std::size_t>(width) * height) return 0;
    const int line = height - kCapsuleLine;
    int left = width, right = -1;
    for (int y = std::max(0, line - kBand); y <= std::min(height - 1, line + kBand); ++y) {
        const std::uint32_t* row = frame.data() + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x)
            if (differs(row[x], row[0])) {
                left = std::min(left, x);
                break;
            }
        for (int x = width - 1; x >= 0; --x)
            if (differs(row[x], row[0])) {
                right = std::max(right, x);
                break;
            }
    }
    return right >= left ? right - left + 1 : 0;
}

// Clears every derived field first so it can be run again with another width, as print_openings
// does. Frames before the key (negative times) are skipped. `full` is the first frame at least
// `full_width - within` wide: with 300 and 2, a 298-px frame counts. The frame count and the
// longest gap run from the first frame after the key to that one, inclusive.
void reach_full_width(Opening& o, int full_width, int within) {
    o.full_width = full_width;
    o.full_ms.reset();
    o.frames = 0;
    o.longest_gap_ms = 0;
    o.narrower.clear();
    if (full_width <= 0) return;
    std::size_t first = o.at_ms.size(), full = o.at_ms.size();
    for (std::size_t i = 0; i < o.at_ms.size(); ++i) {
        if (o.at_ms[i] < 0) continue;
        first = std::min(first, i);
        if (o.widths[i] >= full_width - within) {
            full = i;
            break;
        }
    }
    // No frame reached the width: full_ms stays empty and the counts stay at zero.
    if (full == o.at_ms.size()) return;
    o.full_ms = o.at_ms[full];
    o.frames = static_cast<int>(full - first + 1);
    for (std::size_t i = first; i <= full; ++i) {
        if (i > first) o.longest_gap_ms = std::max(o.longest_gap_ms, o.at_ms[i] - o.at_ms[i - 1]);
        // A frame more than kSlack px below the resting width is recorded by its index.
        if (o.widths[i] + kSlack < o.resting_width) o.narrower.push_back(i);
    }
}

// The resting width comes from the frame before the key; every kept frame gets a width and a time
// relative to the key.
Opening read_opening(const FrameWatch::Frame& before, const std::vector<FrameWatch::Frame>& frames,
                     FrameWatch::Clock::time_point key_down, int width, int height, std::optional<int> full_width) {
    Opening o;
    o.resting_width = capsule_width(before.pixels, width, height);
    for (const auto& f : frames) {
        o.widths.push_back(capsule_width(f.pixels, width, height));
        o.at_ms.push_back(ms(f.at - key_down));
    }
    std::size_t first = frames.size();
    // Finds the first frame at or after the key; with none, only the resting width and the
    // per-frame lists are set.
    for (std::size_t i = 0; i < frames.size() && first == frames.size(); ++i)
        if (o.at_ms[i] >= 0) first = i;
    if (first == frames.size()) return o;
    o.first_change_ms = o.at_ms[first];
    for (std::size_t i = first; i < frames.size() && !o.wider_ms; ++i)
        if (o.widths[i] > o.resting_width + kSlack) o.wider_ms = o.at_ms[i];
    // Without a width given, the bar's full width is the widest it was drawn before the keys had
    // been held long enough to start the dictation: the timer that comes with the dictation widens
    // it again (and frames are kept only on a change, so a bar standing still shows no frames).
    int standing = 0;
    // Only frames drawn within kDictationStartsMs of the key count. When none is wider than
    // resting plus kSlack, standing stays 0 and reach_full_width leaves full_ms empty.
    for (std::size_t i = first; i < frames.size() && o.at_ms[i] < kDictationStartsMs; ++i)
        if (o.widths[i] > o.resting_width + kSlack) standing = std::max(standing, o.widths[i]);
    reach_full_width(o, full_width.value_or(standing));
    return o;
}

// Waits for a frame whose capsule width is at least `width` and, when `at_most` is given, not
// above it.
bool OpeningWatch::wait_width(int width, std::optional<int> at_most, std::chrono::seconds limit) {
    const int w = watch_.area().width, h = watch_.area().height;
    return watch_.wait_for(
        [&](const FrameWatch::Frame& f) {
            const int now = capsule_width(f.pixels, w, h);
            return now >= width && (!at_most || now <= *at_most);
        },
        limit);
}

// First waits for a width between 30 and 80 px. A zero `resting` is then set from the current
// frame, and it waits for the width to be within 1 px of it. The caller's value is kept, so later
// holds are held to the first one's resting width.
bool OpeningWatch::wait_resting(int& resting, std::chrono::seconds limit) {
    if (!wait_width(30, 80, limit)) return false;
    if (resting == 0) resting = width_now();
    return wait_width(resting - 1, resting + 1, limit);
}

int OpeningWatch::width_now() { return capsule_width(watch_.latest().pixels, watch_.area().width, watch_.area().height); }

// The order matters: the latest frame becomes the resting one, the frames kept so far are taken
// and dropped so that opened reads only those after it, and only then is the time noted.
void OpeningWatch::key_down() {
    before_ = watch_.latest();
    (void)watch_.take();
    key_down_ = FrameWatch::Clock::now();
}

// Reads the frames kept since key_down and hands them to the caller when asked, after the reading.
Opening OpeningWatch::opened(std::vector<FrameWatch::Frame>* frames, std::optional<int> full_width) {
    auto kept = watch_.take();
    Opening o = read_opening(before_, kept, key_down_, watch_.area().width, watch_.area().height, full_width);
    if (frames) *frames = std::move(kept);
    return o;
}

// One spinning child per core, at least one. SIGKILL on the parent's death ends them if the test
// dies; the getppid check covers a parent that died before prctl took effect. `volatile` keeps the
// loop from being optimised away. A failed fork just leaves one loop fewer.
BusyLoops::BusyLoops() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const pid_t parent = ::getpid();
    for (unsigned i = 0; i < cores; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(0);
            volatile unsigned long spin = 0;
            for (;;) spin = spin + 1;
        }
        if (pid > 0) pids_.push_back(pid);
    }
}

// Kills every loop before waiting for any, so none is left spinning while another is reaped.
BusyLoops::~BusyLoops() {
    for (const int pid : pids_) ::kill(pid, SIGKILL);
    for (const int pid : pids_) ::waitpid(pid, nullptr, 0);
}

// Nearest rank on a sorted copy: the index is ceil(fraction × n) − 1, capped at the last value.
// With 10 values, 0.5 gives index 4 and 0.95 gives index 9, the largest.
double percentile_of(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

// Both figures are rounded to whole milliseconds; an empty list gives "none".
std::string median_and_p95(std::vector<double> values) {
    if (values.empty()) return "none";
    char text[96];
    std::snprintf(text, sizeof text, "median %.0f ms, p95 %.0f ms", percentile_of(values, 0.5), percentile_of(values, 0.95));
    return text;
}

// The widest full width any hold found, 0 when none found one.
int widest_standing(const std::vector<Opening>& holds) {
    int widest = 0;
    for (const auto& o : holds) widest = std::max(widest, o.full_width);
    return widest;
}

// Works on copies, so the caller's holds keep their own figures. With a full width, each hold is
// measured twice: at exactly that width for the last-pixel time, then within 2 px for the other
// figures. Holds that never reached the width are counted apart. It returns the median time to
// full width, 0 when no hold reached it.
double print_openings(const std::string& what, const std::vector<Opening>& holds, bool loaded,
                      const std::vector<double>& painted, std::optional<int> full_width) {
    std::vector<double> first, wider, full, last_pixel, frames, gaps, resting;
    std::size_t never = 0, narrower = 0;
    // One full width for every hold.
    const int bar = full_width.value_or(widest_standing(holds));
    std::vector<Opening> settled = holds;
    if (bar > 0)
        for (auto& o : settled) {
            reach_full_width(o, bar, 0);
            if (o.full_ms) last_pixel.push_back(*o.full_ms);
            reach_full_width(o, bar, 2);
        }
    for (const auto& o : settled) {
        if (o.first_change_ms) first.push_back(*o.first_change_ms);
        if (o.wider_ms) wider.push_back(*o.wider_ms);
        if (o.full_ms) {
            full.push_back(*o.full_ms);
            frames.push_back(o.frames);
            gaps.push_back(o.longest_gap_ms);
        } else {
            ++never;
        }
        if (!o.narrower.empty()) ++narrower;
        resting.push_back(o.resting_width);
    }
    const char* goal = loaded ? "goal: median <= 400 ms with a busy loop on every core"
                              : "goal: median <= 200 ms, p95 <= 300 ms on a quiet machine";
    std::printf("%s, %zu holds, read from the screen every 5 ms (%s):\n", what.c_str(), holds.size(),
                loaded ? "a busy loop on every core" : "quiet");
    std::printf("  key down to the first changed frame:          %s\n", median_and_p95(first).c_str());
    std::printf("  key down to a bar wider than the resting one: %s\n", median_and_p95(wider).c_str());
    std::printf("  key down to the bar at its full width:        %s (%s)%s\n", median_and_p95(full).c_str(), goal,
                never ? (" [" + std::to_string(never) + " never reached it]").c_str() : "");
    std::printf("  key down to its last pixel:                   %s\n", median_and_p95(last_pixel).c_str());
    std::printf("  distinct frames during the opening: median %.0f, max %.0f; the longest gap between two: median %.0f ms, "
                "max %.0f ms (goal: the display's pace, or a jump to the end)\n",
                percentile_of(frames, 0.5), percentile_of(frames, 1.0), percentile_of(gaps, 0.5), percentile_of(gaps, 1.0));
    std::printf("  holds with a frame narrower than the resting capsule: %zu of %zu (goal: none); resting capsule %.0f px, "
                "full bar %d px (reached within 2 px)\n",
                narrower, holds.size(), percentile_of(resting, 0.5), bar);
    if (!painted.empty())
        std::printf("  the page's own \"pill painted\" (second figure): %s\n", median_and_p95(painted).c_str());
    std::fflush(stdout);
    // The median over the holds that reached the full width, within 2 px.
    return percentile_of(full, 0.5);
}

}  // namespace vexo::desktoptest
