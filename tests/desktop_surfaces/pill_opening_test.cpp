// What a person sees of the listening bar's opening with the resting pill shown, read from the
// screen frame by frame (the pill's rectangle over shared memory, every 5 ms): the bar grows out of
// the resting capsule, and no frame between the keys going down and the bar at its full width shows
// the capsule narrower than it was at rest (a dot where the resting capsule was). Asserts no time;
// the frames it judged are saved under build/screenshots/ (pill-opening-*).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "desktop_support/desktop_fixture.hpp"
#include "desktop_support/desktop_processes.hpp"
#include "desktop_support/pill_opening.hpp"
#include "desktop_support/program_desk.hpp"
#include "desktop_support/screen_watch.hpp"
#include "desktop_support/x_session.hpp"
#include "support/test_paths.hpp"

namespace vexo::desktoptest {
namespace {

using namespace std::chrono_literals;
using gtktest::XSession;

class PillOpening : public ::testing::Test, protected ProgramDesk {
protected:
    void SetUp() override {
        ASSERT_TRUE(XSession::get().set_compositor(true));
        ASSERT_NO_FATAL_FAILURE(set_up_desk("Opening"));
        ASSERT_TRUE(start_service({"--words", "Hello"}));
        ASSERT_NO_FATAL_FAILURE(start_signed_in());
    }
    void TearDown() override { end_program(); }
};

// The frames before key down and from it to the bar at its full width, each with the capsule's
// width and the time since key down in its name.
void save_opening(const OpeningWatch& watch, const std::vector<FrameWatch::Frame>& frames, const Opening& opening,
                  FrameWatch::Clock::time_point key_down, int hold) {
    const auto folder = testsupport::build_dir() / "screenshots";
    const platform::Rect& area = watch.area();
    const platform::Rect band{0, area.height - 36 - 30, area.width, 60};
    const std::string prefix = "desktop-pill-opening-" + std::to_string(hold) + "-";
    save_frame(watch.before().pixels, area.width, area.height, folder / (prefix + "00-before.png"), band);
    for (std::size_t i = 0; i < frames.size() && i < 60; ++i) {
        const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(frames[i].at - key_down).count());
        char name[96];
        std::snprintf(name, sizeof name, "%02zu-%ldms-%dpx.png", i + 1, ms, opening.widths[i]);
        save_frame(frames[i].pixels, area.width, area.height, folder / (prefix + name), band);
        if (opening.full_width && opening.widths[i] >= opening.full_width - 1) break;
    }
}

// The dictation keys held over the resting pill, three times: in each opening the first frames
// show the capsule at least as wide as at rest, then wider, until the bar stands at its full width.
TEST_F(PillOpening, TheBarGrowsOutOfTheRestingCapsule) {
    int resting = 0;  // the capsule's width at rest, as the first hold found it
    for (int hold = 1; hold <= 3; ++hold) {
        SCOPED_TRACE("hold " + std::to_string(hold));
        ASSERT_TRUE(program->wait_log("[rest] the resting pill shows", hold)) << program->log();
        const auto place = logged_pill_place(program->log());
        ASSERT_TRUE(place) << program->log();
        OpeningWatch watch(*place);
        ASSERT_TRUE(watch.ok()) << "the screen cannot be read over shared memory";
        // The pill shows at rest before the last hold's bar has folded into the capsule: the keys
        // go down once the capsule is drawn as wide as at rest, not while it still shrinks.
        ASSERT_TRUE(watch.wait_resting(resting)) << "the resting capsule was never drawn (" << resting
                                                 << " px at rest); its width now " << watch.width_now();
        const auto started = program->log_count("[dictation] start");
        watch.key_down();
        const auto key_down = FrameWatch::Clock::now();
        {
            HeldPair keys;
            ASSERT_TRUE(program->wait_log("[dictation] start", started + 1)) << program->log();
            // Open (far wider than any resting capsule), and a few frames of the bar's wave after it.
            ASSERT_TRUE(watch.wait_width(200)) << "the bar never opened; its width now " << watch.width_now() << "\n"
                                               << program->log();
            ASSERT_TRUE(watch.watch().wait_kept(5));
        }
        std::vector<FrameWatch::Frame> frames;
        // Judged up to the bar open, far wider than any resting capsule.
        const Opening opening = watch.opened(&frames, 200);
        save_opening(watch, frames, opening, key_down, hold);
        std::string widths;
        for (std::size_t i = 0; i < opening.widths.size() && i < 40; ++i) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(frames[i].at - key_down).count();
            widths += std::to_string(opening.widths[i]) + " px at " + std::to_string(ms) + " ms\n";
        }
        ASSERT_TRUE(opening.full_ms) << "the bar never came to stand:\n" << widths;
        EXPECT_GT(opening.full_width, opening.resting_width);
        EXPECT_TRUE(opening.narrower.empty())
            << opening.narrower.size() << " frame(s) between key down and the full bar showed the capsule narrower "
            << "than the resting one (" << opening.resting_width << " px); the frames' widths:\n"
            << widths << "(saved as build/screenshots/desktop-pill-opening-" << hold << "-*.png)";
        // The quiet hold folds; the resting pill comes back for the next.
        ASSERT_TRUE(watch.wait_width(30, 80)) << "the resting capsule did not come back; its width now "
                                              << watch.width_now() << "\n" << program->log();
    }
}

}  // namespace
}  // namespace vexo::desktoptest
