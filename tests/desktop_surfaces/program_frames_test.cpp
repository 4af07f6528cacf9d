// What a person sees of the signed-in program while dictating, frame by frame: a sampler reads the
// whole screen (both monitors) over shared memory, sample after sample, from before the keys go
// down until six seconds after they are let go, and any pixel that turns black (0x000000) where the
// screen before the hold was not black is a fault, with and without a compositor, for words typed
// and for words pasted. Beside it, the resting pill between dictations is drawn, with and without a
// compositor. The program runs as a person has it: a plain session's folders, a keyring, the
// accessibility bus, a microphone that speaks, the stand-in service, the test application taking the
// words. With a compositor the holds are watched again with the window manager busy from the
// release until the words' layer has gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_support/desktop_fixture.hpp"
#include "desktop_support/desktop_processes.hpp"
#include "desktop_support/pill_opening.hpp"
#include "desktop_support/program_desk.hpp"
#include "desktop_support/screen_watch.hpp"
#include "desktop_support/speaking_microphone.hpp"
#include "desktop_support/x_session.hpp"
#include "support/devservice_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "support/wait.hpp"

namespace vexo::desktoptest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using gtktest::XSession;

// Short words on one line are typed; longer ones travel through the clipboard.
constexpr const char* kTypedWords = "Hello from the desk";
constexpr const char* kPastedWords = "These words are longer, so they travel through the clipboard.";

// The whole screen, read again and again (`ScreenGrab`): each frame is compared with the one taken
// before the hold, and the pixels that turned black are counted.
class ScreenWatch {
public:
    // `ignored`: places where black may come and go (the application's own text and caret).
    explicit ScreenWatch(const std::vector<platform::Rect>& ignored) {
        ok_ = grab_.ok();
        if (!ok_) return;
        width_ = grab_.width();
        height_ = grab_.height();
        before_ = grab_.frame();
        // Where black may come and go counts as black before.
        for (const auto& r : ignored)
            for (int y = std::max(r.y, 0); y < std::min(r.y + r.height, height_); ++y)
                for (int x = std::max(r.x, 0); x < std::min(r.x + r.width, width_); ++x)
                    before_[static_cast<std::size_t>(y) * width_ + x] = 0;
    }
    ~ScreenWatch() { stop(); }
    ScreenWatch(const ScreenWatch&) = delete;
    ScreenWatch& operator=(const ScreenWatch&) = delete;
    bool ok() const { return ok_; }

    // Samples on a thread of its own until `stop`, back to back.
    void start() {
        running_ = true;
        thread_ = std::thread([this] {
            while (running_) sample();
        });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // Waits until `more` samples were taken after this call.
    bool wait_samples(std::size_t more) {
        const std::size_t until = taken() + more;
        return testsupport::eventually([&] { return taken() >= until; }, std::chrono::seconds(60));
    }
    void mark(const std::string& what) {
        std::lock_guard guard(lock_);
        marks_.emplace_back(Clock::now(), what);
    }
    // The next frame is kept, and saved as the screenshot `name` after `stop`: a screenshot of
    // its own would hold the sampler up.
    void shot(const std::string& name) {
        std::lock_guard guard(lock_);
        shots_.emplace_back(name, std::vector<std::uint32_t>{});
    }

    struct Report {
        std::size_t samples = 0;
        std::size_t black_samples = 0;
        std::chrono::milliseconds longest_gap{0};
        std::string text;  // what was black, when, where
        std::string longest_gap_from;  // when the longest gap began
    };
    // After `stop`.
    Report report(const std::string& shot) {
        Report r;
        r.samples = samples_;
        r.black_samples = black_.size();
        r.longest_gap = std::chrono::duration_cast<std::chrono::milliseconds>(longest_gap_);
        auto since = [&](Clock::time_point t) {
            std::string out;
            for (const auto& [at, what] : marks_) {
                if (at > t) break;
                out = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - at).count()) +
                      " ms after " + what;
            }
            return out.empty() ? std::string("before the marks") : out;
        };
        r.longest_gap_from = since(longest_gap_at_);
        // Runs of consecutive black samples, each said once.
        for (std::size_t i = 0; i < black_.size();) {
            std::size_t j = i;
            platform::Rect box = black_[i].box;
            std::size_t most = black_[i].count;
            while (j + 1 < black_.size() && black_[j + 1].index == black_[j].index + 1) {
                ++j;
                const auto& b = black_[j].box;
                const int right = std::max(box.x + box.width, b.x + b.width), bottom = std::max(box.y + box.height, b.y + b.height);
                box.x = std::min(box.x, b.x);
                box.y = std::min(box.y, b.y);
                box.width = right - box.x;
                box.height = bottom - box.y;
                most = std::max(most, black_[j].count);
            }
            r.text += "black from " + since(black_[i].at) + " for " +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(black_[j].at - black_[i].at).count()) +
                      " ms (" + std::to_string(j - i + 1) + " samples), up to " + std::to_string(most) + " pixels within " +
                      std::to_string(box.width) + "x" + std::to_string(box.height) + "+" + std::to_string(box.x) + "+" +
                      std::to_string(box.y) + "\n";
            i = j + 1;
        }
        if (!first_black_.empty()) save(first_black_, black_.front().box, shot);
        for (const auto& [name, frame] : shots_)
            if (!frame.empty()) save(frame, std::nullopt, name);
        return r;
    }

private:
    struct Black {
        std::size_t index;  // of the sample
        Clock::time_point at;
        std::size_t count;
        platform::Rect box;
    };

    std::size_t taken() {
        std::lock_guard guard(lock_);
        return samples_;
    }
    std::vector<std::uint32_t> frame() const { return grab_.frame(); }
    void sample() {
        const auto at = Clock::now();
        if (!grab_.read()) return;
        if (samples_ > 0 && at - last_ > longest_gap_) {
            longest_gap_ = at - last_;
            longest_gap_at_ = last_;
        }
        last_ = at;
        std::size_t index = 0;
        {
            std::lock_guard guard(lock_);
            index = samples_++;
        }
        std::size_t count = 0;
        int left = width_, top = height_, right = -1, bottom = -1;
        for (int y = 0; y < height_; ++y) {
            const std::uint32_t* row = grab_.row(y);
            const std::uint32_t* was = before_.data() + static_cast<std::size_t>(y) * width_;
            for (int x = 0; x < width_; ++x) {
                if ((row[x] & 0xffffff) != 0 || was[x] == 0) continue;
                ++count;
                left = std::min(left, x);
                top = std::min(top, y);
                right = std::max(right, x);
                bottom = std::max(bottom, y);
            }
        }
        std::lock_guard guard(lock_);
        for (auto& [name, frame] : shots_)
            if (frame.empty()) frame = this->frame();
        if (count == 0) return;
        black_.push_back({index, at, count, {left, top, right - left + 1, bottom - top + 1}});
        if (first_black_.empty()) first_black_ = frame();
    }
    // The whole frame, and the black part with a margin around it, enlarged.
    void save(const std::vector<std::uint32_t>& frame, std::optional<platform::Rect> black, const std::string& name) const {
        save_frame(frame, width_, height_, testsupport::build_dir() / "screenshots" / (name + ".png"), black);
    }

    ScreenGrab grab_;
    int width_ = 0, height_ = 0;
    bool ok_ = false;
    std::vector<std::uint32_t> before_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex lock_;
    std::size_t samples_ = 0;
    Clock::time_point last_{};
    Clock::duration longest_gap_{0};
    Clock::time_point longest_gap_at_{};
    std::vector<Black> black_;
    std::vector<std::uint32_t> first_black_;
    std::vector<std::pair<Clock::time_point, std::string>> marks_;
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> shots_;
};

struct DeskCase {
    const char* name;
    bool composited;
    // The window manager stopped from the release until the words' layer has gone.
    bool busy_manager = false;
};

// The window manager stopped for as long as it lives.
struct BusyWindowManager {
    BusyWindowManager() { XSession::get().pause_window_manager(true); }
    ~BusyWindowManager() { XSession::get().pause_window_manager(false); }
    BusyWindowManager(const BusyWindowManager&) = delete;
    BusyWindowManager& operator=(const BusyWindowManager&) = delete;
};

// The signed-in program on the test desktop, with the compositor on or off as the case says.
class ProgramOnTheDesk : public ::testing::TestWithParam<DeskCase>, protected ProgramDesk {
protected:
    void SetUp() override {
        ASSERT_TRUE(XSession::get().set_compositor(GetParam().composited));
        ASSERT_NO_FATAL_FAILURE(set_up_desk("Frames"));
        ASSERT_TRUE(start_service({"--words", kTypedWords}));
        ASSERT_NO_FATAL_FAILURE(start_signed_in());
    }
    void TearDown() override {
        end_program();
        XSession::get().set_compositor(true);
    }

    std::string name(const std::string& what) const { return std::string("frames-") + GetParam().name + "-" + what; }

    // Where the pill was last put: "[dictation] pill at X,Y size WxH".
    std::optional<platform::Rect> pill_place() const { return logged_pill_place(program->log()); }

    // A typed hold and a pasted one, each watched from before key down to six seconds after the
    // release; fails on any frame with black pixels.
    void holds_without_black();
};

void ProgramOnTheDesk::holds_without_black() {
    struct Hold {
        const char* how;
        const char* words;
    } holds[] = {{"typed", kTypedWords}, {"pasted", kPastedWords}};
    std::size_t started = 0, delivered = 0;
    for (const auto& hold : holds) {
        SCOPED_TRACE(hold.how);
        ASSERT_TRUE(start_service({"--words", hold.words}));
        ASSERT_TRUE(app->set_text("plain", ""));
        ASSERT_TRUE(app->focus("plain"));
        // The resting pill is back from the hold before (or shows for the first time).
        ASSERT_TRUE(program->wait_log("[rest] the resting pill shows", started + 1)) << program->log();
        auto frame = XSession::get().geometry(app->window());
        ASSERT_TRUE(frame);
        screenshot(name(std::string(hold.how) + "-before"));
        ScreenWatch watch({*frame});
        ASSERT_TRUE(watch.ok()) << "the screen cannot be read over shared memory";
        watch.start();
        Clock::time_point released;
        std::uint64_t layer = 0;
        {
            watch.mark("key down");
            HeldPair keys;
            ASSERT_TRUE(program->wait_log("[dictation] start", ++started)) << program->log();
            speaking.mic->play(speaking.clip);
            ASSERT_TRUE(program->wait_log("[dictation] pill shown", started)) << program->log();
            ASSERT_TRUE(speaking.mic->wait_played(60s));
            watch.shot("desktop-" + name(std::string(hold.how) + "-holding"));
            // The words' layer is made for the hold and goes with it: found while it is held.
            if (GetParam().busy_manager) {
                ASSERT_TRUE(testsupport::eventually(
                    [&] { return (layer = XSession::get().window_titled("Vorlo words")) != 0; }, 60s))
                    << program->log();
            }
            released = keys.release();
            watch.mark("release");
        }
        if (GetParam().busy_manager) {
            // The words' layer goes while the manager is stopped; it was watched a while longer
            // before the manager goes on.
            BusyWindowManager busy;
            watch.mark("the window manager stopped");
            ASSERT_TRUE(XSession::get().wait_unmapped(layer, 60s)) << program->log();
            watch.mark("the words' layer unmapped");
            ASSERT_TRUE(watch.wait_samples(50));
        }
        // With a compositor the words' layer came over the monitor for the hold (its caret search
        // placed it); without one it stays off.
        if (GetParam().composited) EXPECT_GE(program->log_count("[dictation] ghost at"), started) << program->log();
        else EXPECT_EQ(program->log_count("[dictation] ghost at"), 0u) << program->log();
        ASSERT_TRUE(app->wait_changed("plain", std::string(hold.words).size())) << program->log();
        ASSERT_TRUE(program->wait_log("[dictation] typed ", ++delivered)) << program->log();
        watch.shot("desktop-" + name(std::string(hold.how) + "-delivered"));
        // Watched for six seconds after the release: the words' layer goes and the resting pill
        // comes back within them.
        ASSERT_TRUE(testsupport::eventually([&] { return Clock::now() - released >= 6s; }, 60s));
        watch.stop();
        screenshot(name(std::string(hold.how) + "-after"));
        const auto report = watch.report("desktop-" + name(std::string(hold.how) + "-first-black"));
        std::printf("%s %s: %zu samples, the longest gap between two %lld ms (from %s)\n", GetParam().name, hold.how,
                    report.samples, static_cast<long long>(report.longest_gap.count()), report.longest_gap_from.c_str());
        EXPECT_EQ(report.black_samples, 0u) << report.black_samples << " of " << report.samples
                                            << " samples had black pixels:\n"
                                            << report.text;
        EXPECT_EQ(app->text("plain"), hold.words);
    }
}

// A hold that speaks the sentence into the entry, watched from before the keys go down until six
// seconds after they are let go: no pixel turns black, for words typed and for words pasted.
TEST_P(ProgramOnTheDesk, NoFrameOfAHoldIsBlack) { holds_without_black(); }

// The same with the window manager busy from the release until the words' layer has gone (as one
// re-reading the keyboard at each typed key is): what the program shows and hides over a monitor
// must not wait on the manager.
class ProgramWithABusyManager : public ProgramOnTheDesk {};
TEST_P(ProgramWithABusyManager, NoFrameOfAHoldIsBlack) { holds_without_black(); }

// Between dictations the resting pill is drawn: its capsule's bars (honey) and edge (ink) are on
// the screen where the pill was put.
TEST_P(ProgramOnTheDesk, TheRestingPillIsDrawn) {
    ASSERT_TRUE(program->wait_log("[rest] the resting pill shows")) << program->log();
    const auto pill = pill_place();
    ASSERT_TRUE(pill) << program->log();
    // The closed resting shape, 72 x 22 around the capsule's centre 36 px above the window's bottom.
    const platform::Rect capsule{pill->x + pill->width / 2 - 36, pill->y + pill->height - 36 - 11, 72, 22};
    auto drawn = [&] {
        bool honey = false, ink = false;
        for (std::uint32_t p : XSession::get().pixels(capsule)) {
            honey = honey || p == 0xf5b700;
            ink = ink || p == 0x1a1712;
        }
        return honey && ink;
    };
    const bool shows = testsupport::eventually(drawn, 30s);
    screenshot(name("resting-pill"));
    EXPECT_TRUE(shows) << "the resting pill was never drawn at " << capsule.x << "," << capsule.y << "\n"
                       << program->log();
}

INSTANTIATE_TEST_SUITE_P(Desktops, ProgramOnTheDesk,
                         ::testing::Values(DeskCase{"composited", true}, DeskCase{"bare", false}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Desktops, ProgramWithABusyManager,
                         ::testing::Values(DeskCase{"composited_busy_manager", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexo::desktoptest
