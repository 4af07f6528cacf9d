#pragma once
// What a person sees of the pill's opening at key down, read from the frames of the pill window's
// rectangle (`FrameWatch`): when the first changed frame came, when the bar was first wider than
// the resting capsule, when it reached its full width, how many frames the opening had and the
// longest wait between two of them, and which frames showed the capsule narrower than at rest.
#include <optional>
#include <string>
#include <vector>

#include "desktop_support/screen_watch.hpp"
#include "platform/types.hpp"

namespace vexo::desktoptest {

// Where the program last put its pill ("[dictation] pill at X,Y size WxH" in its log).
std::optional<platform::Rect> logged_pill_place(const std::string& log);

// The capsule's drawn width in a frame of the pill window (`width` x `height` pixels): the span of
// the columns whose pixels, in a band around the capsule's centre line (36 px above the window's
// bottom), differ from the window's clear left edge in their row. 0 when nothing is drawn there.
int capsule_width(const Pixels& frame, int width, int height);

struct Opening {
    int resting_width = 0;  // the capsule before key down
    int full_width = 0;     // the widest the bar was drawn before its timer came (0: no wider than at rest)
    // Milliseconds from key down; none when it never came.
    std::optional<double> first_change_ms, wider_ms, full_ms;
    // Distinct frames from key down until the full width, and the longest time between two of
    // them (from the first changed frame on).
    int frames = 0;
    double longest_gap_ms = 0;
    // The frames between key down and the full bar that showed the capsule narrower than at rest
    // (by more than rounding), by their index in the frames given.
    std::vector<std::size_t> narrower;
    // Each frame's capsule width and its time from key down, in order.
    std::vector<int> widths;
    std::vector<double> at_ms;
};

// `before`: the frame on the screen at key down; `frames`: the frames kept after it; `full_width`:
// the bar's width at its full (else where the opening came to stand, when it did).
Opening read_opening(const FrameWatch::Frame& before, const std::vector<FrameWatch::Frame>& frames,
                     FrameWatch::Clock::time_point key_down, int width, int height,
                     std::optional<int> full_width = std::nullopt);
// Takes `full_width` as the bar at its full width, reached once a frame is drawn at most `within`
// px narrower: the figures up to it again.
void reach_full_width(Opening& opening, int full_width, int within = 1);
// The widest any of `holds` came to before its timer (on a busy machine some have not reached it
// by then; none goes past it before the timer); 0 when none opened.
int widest_standing(const std::vector<Opening>& holds);

// The openings of holds on one pill, watched every 5 ms: `key_down` just before the keys go down,
// `opened` once they are let go.
class OpeningWatch {
public:
    explicit OpeningWatch(platform::Rect pill) : watch_(pill, std::chrono::milliseconds(5)) { watch_.start(); }
    bool ok() const { return watch_.ok(); }
    // Waits until the capsule drawn is at least `width` px wide (and, with `at_most`, at most
    // that); false when it was not within `limit`.
    bool wait_width(int width, std::optional<int> at_most = std::nullopt,
                    std::chrono::seconds limit = std::chrono::seconds(60));
    // Waits until the resting capsule is drawn (30 to 80 px wide) as wide as `resting`, not while a
    // bar still folds into it; a `resting` of 0 takes the first such width found (and sets it).
    bool wait_resting(int& resting, std::chrono::seconds limit = std::chrono::seconds(60));
    int width_now();
    void key_down();
    // The opening of the hold since `key_down`, and its frames (in `frames`, when asked).
    Opening opened(std::vector<FrameWatch::Frame>* frames = nullptr, std::optional<int> full_width = std::nullopt);
    const FrameWatch::Frame& before() const { return before_; }
    const platform::Rect& area() const { return watch_.area(); }
    FrameWatch& watch() { return watch_; }

private:
    FrameWatch watch_;
    FrameWatch::Frame before_;
    FrameWatch::Clock::time_point key_down_{};
};

// Busy loops on every core of the machine, each a process of its own, ended by their ids with this
// object.
class BusyLoops {
public:
    BusyLoops();
    ~BusyLoops();
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;
    std::size_t count() const { return pids_.size(); }

private:
    std::vector<int> pids_;
};

// Median and 95th percentile of a list ("median M ms, p95 P ms"; "none" when empty).
std::string median_and_p95(std::vector<double> values);
double percentile_of(std::vector<double> values, double fraction);

// Prints the openings of a run's holds beside their goals (`loaded`: with busy loops on every
// core), each figure a median and a 95th percentile; `painted`: the page's own "painted" figures
// of the same holds, printed beside them. The bar is at its full width within 2 px (1%) of
// `full_width` (by default the widest of these holds, `widest_standing`), and the time to its last
// pixel is printed beside. Returns the medians of key down to the full width.
double print_openings(const std::string& what, const std::vector<Opening>& holds, bool loaded,
                      const std::vector<double>& painted = {}, std::optional<int> full_width = std::nullopt);

}  // namespace vexo::desktoptest
