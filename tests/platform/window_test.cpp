// The window facade: every operation reaches the backend on the main thread, never on a closed
// window, and the extended style bits are kept the same way for every backend.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#include <atomic>

#include "platform/shell.hpp"

namespace vexo::platform {
namespace {

// A main thread: runs posted tasks in order until it is destroyed.
class Loop {
public:
    // The thread starts serving the queue as soon as the object is constructed.
    Loop() : thread_([this] { run(); }) {}
    // stopping_ is set under the lock before the wake, so run() cannot miss it between its check
    // and its wait. Tasks already queued still run before the thread ends.
    ~Loop() {
        {
            std::lock_guard g(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // The id that on_main_thread_impl compares against.
    std::thread::id id() const { return thread_.get_id(); }
    void post(std::function<void()> task) {
        {
            std::lock_guard g(lock_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_all();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock g(lock_);
                wake_.wait(g, [&] { return stopping_ || !tasks_.empty(); });
                // Returns only once the queue is empty, so a stop request drains the pending tasks
                // first.
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            // The task runs outside the lock, so it may post further tasks without deadlocking.
            task();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once everything it uses exists
};

// A backend on that loop; it records on which thread each operation ran.
class LoopWindow final : public Window {
public:
    explicit LoopWindow(Loop& loop) : Window("probe"), loop_(loop) {}

    // Returns a copy taken under the lock, because note() appends from the loop thread.
    std::vector<std::pair<std::string, std::thread::id>> ran() {
        std::lock_guard g(lock_);
        return ran_;
    }
    bool passes() {
        std::lock_guard g(lock_);
        return passes_;
    }
    // From now on native_handle_impl fails, as if the system window were gone.
    void lose_handle() { handle_lost_ = true; }

protected:
    // Only the loop's own thread counts as the main thread.
    bool on_main_thread_impl() const override { return std::this_thread::get_id() == loop_.id(); }
    void post_impl(std::function<void()> task) override { loop_.post(std::move(task)); }
    bool closed_impl() const override { return closed_; }
    Result<void> show_impl() override { return note("show"); }
    Result<void> hide_impl() override { return note("hide"); }
    Result<void> set_focus_impl() override { return note("set_focus"); }
    Result<void> unminimize_impl() override { return note("unminimize"); }
    Result<void> set_always_on_top_impl(bool) override { return note("set_always_on_top"); }
    // Each query records itself through note() and returns a fixed value the test checks, such as
    // size 3 by 4 or scale 1.5.
    Result<bool> is_visible_impl() override {
        (void)note("is_visible");
        return true;
    }
    Result<void> set_position_impl(Point) override { return note("set_position"); }
    Result<void> set_size_impl(Size) override { return note("set_size"); }
    Result<Point> inner_position_impl() override {
        (void)note("inner_position");
        return Point{1, 2};
    }
    Result<Size> inner_size_impl() override {
        (void)note("inner_size");
        return Size{3, 4};
    }
    Result<double> scale_factor_impl() override {
        (void)note("scale_factor");
        return 1.5;
    }
    // Keeps the flag the facade sends so that the test can read it back through passes().
    Result<void> set_pointer_passes_impl(bool passes) override {
        {
            std::lock_guard g(lock_);
            passes_ = passes;
        }
        return note("set_pointer_passes");
    }
    Result<void> eval_impl(std::string script) override { return note("eval " + script); }
    Result<void> emit_impl(std::string event, Json) override { return note("emit " + event); }
    // Marks the backend closed, which closed_impl reports from then on.
    Result<void> close_impl() override {
        closed_ = true;
        return note("close");
    }
    Result<WindowHandle> native_handle_impl() override {
        (void)note("native_handle");
        if (handle_lost_) return fail("no system window");
        return WindowHandle{7};
    }
    Result<bool> is_focused_impl() override {
        (void)note("is_focused");
        return false;
    }
    Result<void> set_region_impl(std::optional<Rect>) override { return note("set_region"); }
    Result<void> show_without_activating_impl() override { return note("show_without_activating"); }
    Result<void> show_in_background_impl() override { return note("show_in_background"); }
    Result<void> hide_without_activating_impl() override { return note("hide_without_activating"); }

private:
    // Records the operation's name with the thread it ran on, and always succeeds.
    Result<void> note(std::string what) {
        std::lock_guard g(lock_);
        ran_.emplace_back(std::move(what), std::this_thread::get_id());
        return {};
    }
    Loop& loop_;
    std::mutex lock_;
    std::vector<std::pair<std::string, std::thread::id>> ran_;
    bool passes_ = false;
    // Atomic, so closed_impl and native_handle_impl can read these flags without taking lock_.
    std::atomic<bool> closed_{false};
    std::atomic<bool> handle_lost_{false};
};

TEST(WindowFacade, EveryOperationRunsOnTheMainThreadAndNoneAfterClose) {
    Loop loop;
    auto window = std::make_shared<LoopWindow>(loop);
    EXPECT_EQ(window->label(), "probe");
    ASSERT_TRUE(window->show());
    EXPECT_EQ(window->is_visible().value_or(false), true);
    EXPECT_EQ(window->inner_size().value_or(Size{}), (Size{3, 4}));
    EXPECT_EQ(window->scale_factor().value_or(0), 1.5);
    ASSERT_TRUE(window->eval("a()"));
    ASSERT_TRUE(window->emit("tick", Json(nullptr)));
    ASSERT_TRUE(window->set_region(Rect{0, 0, 1, 1}));
    ASSERT_TRUE(window->close());
    // Every recorded operation, close included, ran on the loop's thread.
    for (const auto& [what, thread] : window->ran()) EXPECT_EQ(thread, loop.id()) << what;
    // The count before the calls on the closed window, used to prove none of them reached the
    // backend.
    const auto before = window->ran().size();

    // A closed window refuses everything and its backend hears nothing more.
    auto shown = window->show();
    ASSERT_FALSE(shown);
    // The refusal names the window by its label.
    EXPECT_EQ(shown.error(), "the window `probe` is closed");
    EXPECT_FALSE(window->native_handle());
    EXPECT_FALSE(window->set_ex_style(0));
    EXPECT_TRUE(window->eval("b()")) << "a script never waits; it is dropped on the main thread";
    ASSERT_FALSE(window->is_visible()) << "queued behind the dropped script";
    EXPECT_EQ(window->ran().size(), before);
}

TEST(WindowFacade, ThePointerPassesWithBothStyleBitsOnly) {
    // other is a bit outside both L and T; it shows that unrelated bits are kept and do not affect
    // the pointer.
    constexpr std::uint32_t L = kExStyleLayered, T = kExStyleTransparent, other = 0x08;
    Loop loop;
    auto window = std::make_shared<LoopWindow>(loop);
    // Each step acts on the window and then expects an exact extended style and a pointer flag;
    // only L and T together let the pointer pass.
    struct Step {
        const char* what;
        std::function<Result<void>(Window&)> act;
        std::uint32_t style;
        bool passes;
    } steps[] = {
        {"ignoring the pointer", [](Window& w) { return w.set_ignore_cursor_events(true); }, L | T, true},
        {"taking it again keeps the layered bit", [](Window& w) { return w.set_ignore_cursor_events(false); }, L, false},
        {"both bits and another", [&](Window& w) { return w.set_ex_style(other | L | T); }, other | L | T, true},
        {"the transparent bit alone", [&](Window& w) { return w.set_ex_style(T); }, T, false},
        {"the layered bit alone", [&](Window& w) { return w.set_ex_style(L); }, L, false},
        {"none", [&](Window& w) { return w.set_ex_style(0); }, 0, false},
    };
    for (const Step& s : steps) {
        ASSERT_TRUE(s.act(*window)) << s.what;
        // 0xFFFF matches none of the expected styles, so a failed read cannot pass by accident.
        EXPECT_EQ(window->ex_style().value_or(0xFFFF), s.style) << s.what;
        EXPECT_EQ(window->passes(), s.passes) << s.what;
    }
    // The style bits belong to the system window.
    window->lose_handle();
    // Without a handle the style can be neither read nor written, and passes keeps the false left
    // by the last step.
    EXPECT_FALSE(window->ex_style());
    EXPECT_FALSE(window->set_ex_style(L | T));
    EXPECT_FALSE(window->passes());
    EXPECT_TRUE(window->set_ignore_cursor_events(true)) << "ignoring the pointer needs no handle";
}

}  // namespace
}  // namespace vexo::platform
