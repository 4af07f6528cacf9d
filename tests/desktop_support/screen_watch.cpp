/*
 * Reads a rectangle of the X screen through a shared-memory image on a display connection of its
 * own, and watches it over time. `ScreenGrab` opens the display, clamps the area to the root
 * window, makes a 32-bit `XShmCreateImage` over a private segment, attaches it and reads once;
 * `read` refills that image, `row` points into it and `frame` copies it out without the top byte.
 * `FrameWatch` seeds its latest frame from the grab, then on the thread `start` launches, it reads
 * every period, compares with the latest frame under `lock_`, keeps and counts the frames that
 * changed, and wakes the waiters. `take`, `latest`, `wait_for`, `wait_kept` and `longest_read_gap`
 * read that shared state under the same lock. `save_frame` writes a frame as a PNG through
 * gdk-pixbuf, with an optional enlarged close-up.
 */
#include "desktop_support/screen_watch.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "desktop_support/x_session.hpp"

namespace vexo::desktoptest {

// The shared-memory segment's description, behind the opaque pointer the header holds.
struct ScreenGrab::Shm {
    XShmSegmentInfo info{};
};

ScreenGrab::ScreenGrab(std::optional<platform::Rect> area) : shm_(new Shm) {
    auto* d = XOpenDisplay(gtktest::XSession::get().display().c_str());
    display_ = d;
    // With no display or no XShm, `attached_` and `ok_` stay false, so `read` fails and `ok()` is
    // false; the destructor still closes a display that did open.
    if (!d || !XShmQueryExtension(d)) return;
    XWindowAttributes root;
    XGetWindowAttributes(d, DefaultRootWindow(d), &root);
    area_ = area.value_or(platform::Rect{0, 0, root.width, root.height});
    // Kept on the screen: a part outside it cannot be read.
    area_.x = std::clamp(area_.x, 0, root.width - 1);
    area_.y = std::clamp(area_.y, 0, root.height - 1);
    // At least 1 px, and no more than what lies right of x: on a 1920 px screen, x 1900 with width
    // 100 becomes width 20.
    area_.width = std::clamp(area_.width, 1, root.width - area_.x);
    area_.height = std::clamp(area_.height, 1, root.height - area_.y);
    auto* image = XShmCreateImage(d, root.visual, static_cast<unsigned>(root.depth), ZPixmap, nullptr, &shm_->info,
                                  static_cast<unsigned>(area_.width), static_cast<unsigned>(area_.height));
    image_ = image;
    // `row` and `frame` read pixels as 32-bit words, so any other layout stops here with `ok()`
    // false.
    if (!image || image->bits_per_pixel != 32) return;
    auto& info = shm_->info;
    // Sized by `bytes_per_line`, not width times 4, as the server's rows may be padded.
    info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * area_.height, IPC_CREAT | 0600);
    if (info.shmid < 0) return;
    info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    info.readOnly = False;
    // Removed at once: it goes when both sides have let go of it.
    shmctl(info.shmid, IPC_RMID, nullptr);
    // `shmat` returns (void*)-1 on failure, not null.
    if (info.shmaddr == reinterpret_cast<char*>(-1) || !XShmAttach(d, &info)) return;
    attached_ = true;
    // Makes the server handle the attach before the first `XShmGetImage`.
    XSync(d, False);
    ok_ = read();
}

ScreenGrab::~ScreenGrab() {
    auto* d = static_cast<Display*>(display_);
    if (d && attached_) XShmDetach(d, &shm_->info);
    if (auto* image = static_cast<XImage*>(image_)) {
        // Cleared so `XDestroyImage` does not free the shared mapping as heap memory; `shmdt`
        // below lets go of it.
        image->data = nullptr;
        XDestroyImage(image);
    }
    // The address is 0 when `shmget` failed (`info{}`), -1 when `shmat` failed; only a real
    // mapping is detached.
    if (shm_->info.shmaddr && shm_->info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_->info.shmaddr);
    if (d) XCloseDisplay(d);
    delete shm_;
}

bool ScreenGrab::read() {
    if (!attached_) return false;
    return XShmGetImage(static_cast<Display*>(display_), DefaultRootWindow(static_cast<Display*>(display_)),
                        static_cast<XImage*>(image_), area_.x, area_.y, AllPlanes) != 0;
}

const std::uint32_t* ScreenGrab::row(int y) const {
    const auto* image = static_cast<const XImage*>(image_);
    // The stride in words is `bytes_per_line / 4`, which can exceed the area's width.
    return reinterpret_cast<const std::uint32_t*>(image->data) + static_cast<std::size_t>(y) * (image->bytes_per_line / 4);
}

Pixels ScreenGrab::frame() const {
    Pixels out(static_cast<std::size_t>(area_.width) * area_.height);
    for (int y = 0; y < area_.height; ++y) {
        const std::uint32_t* from = row(y);
        std::uint32_t* to = out.data() + static_cast<std::size_t>(y) * area_.width;
        // Dropping the top byte leaves 0xRRGGBB, the form `run` compares against.
        for (int x = 0; x < area_.width; ++x) to[x] = from[x] & 0xffffff;
    }
    return out;
}

void save_frame(const Pixels& frame, int width, int height, const std::filesystem::path& file,
                std::optional<platform::Rect> close) {
    // A frame whose size does not match, or empty dimensions, writes nothing.
    if (frame.size() != static_cast<std::size_t>(width) * height || width <= 0 || height <= 0) return;
    auto* rgb = static_cast<guchar*>(g_malloc(static_cast<gsize>(width) * height * 3));
    for (std::size_t i = 0; i < frame.size(); ++i) {
        rgb[i * 3] = static_cast<guchar>(frame[i] >> 16);
        rgb[i * 3 + 1] = static_cast<guchar>(frame[i] >> 8);
        rgb[i * 3 + 2] = static_cast<guchar>(frame[i]);
    }
    // The pixbuf owns `rgb` and frees it through the callback at its last unref.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb, GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                                 [](guchar* p, gpointer) { g_free(p); }, nullptr);
    std::filesystem::create_directories(file.parent_path());
    gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    if (close) {
        // A 40 px margin each side, clamped to the frame: close {10,500,200,40} in a 1920x1080
        // frame gives x 0, y 460, w 280, h 120.
        const int x = std::max(close->x - 40, 0), y = std::max(close->y - 40, 0);
        const int w = std::min(close->width + 80, width - x), h = std::min(close->height + 80, height - y);
        if (w > 0 && h > 0) {
            GdkPixbuf* part = gdk_pixbuf_new_subpixbuf(pixbuf, x, y, w, h);
            // An enlargement of 1 to 4 times keeping the longer side near 1200 px: 280 gives 4,
            // 600 gives 2.
            const int times = std::max(1, std::min(4, 1200 / std::max(w, h)));
            GdkPixbuf* large = gdk_pixbuf_scale_simple(part, w * times, h * times, GDK_INTERP_NEAREST);
            auto close_file = file;
            close_file.replace_extension();
            close_file += "-close.png";
            gdk_pixbuf_save(large, close_file.c_str(), "png", nullptr, nullptr);
            g_object_unref(large);
            g_object_unref(part);
        }
    }
    g_object_unref(pixbuf);
}

FrameWatch::FrameWatch(platform::Rect area, std::chrono::milliseconds period)
    : area_(area), period_(period), grab_(area) {
    // The first comparison in `run` needs a full previous frame; without a working grab, `start`
    // does nothing.
    if (grab_.ok()) latest_ = {Clock::now(), grab_.frame()};
}

FrameWatch::~FrameWatch() { stop(); }

void FrameWatch::start() {
    // The exchange makes a second `start` do nothing while the thread runs.
    if (!grab_.ok() || running_.exchange(true)) return;
    thread_ = std::thread([this] { run(); });
}

void FrameWatch::stop() {
    running_ = false;
    // The thread sees `running_` false at its next loop check, at most about a period later.
    if (thread_.joinable()) thread_.join();
}

void FrameWatch::run() {
    auto next = Clock::now();
    Clock::time_point last{};
    while (running_) {
        next += period_;
        // A failed read skips the comparison and the sleep and tries again at once.
        if (!grab_.read()) continue;
        const auto at = Clock::now();
        const std::size_t width = static_cast<std::size_t>(grab_.width());
        bool same = true;
        {
            std::lock_guard guard(lock_);
            // The comparison stops at the first differing pixel.
            for (int y = 0; y < grab_.height() && same; ++y) {
                const std::uint32_t* now = grab_.row(y);
                const std::uint32_t* was = latest_.pixels.data() + y * width;
                for (std::size_t x = 0; x < width; ++x)
                    if ((now[x] & 0xffffff) != was[x]) {
                        same = false;
                        break;
                    }
            }
            // Gaps count between successful reads, from the second one on.
            if (last != Clock::time_point{}) longest_gap_ = std::max(longest_gap_, at - last);
            // The time moves on even for an unchanged frame, so `latest()` tells when the screen
            // was last read.
            latest_.at = at;
            if (!same) {
                latest_.pixels = grab_.frame();
                kept_.push_back(latest_);
                ++kept_count_;
            }
        }
        last = at;
        // Every read wakes the waiters, so `wait_for` asks its condition again even when nothing
        // changed.
        changed_.notify_all();
        // A read that came late is not made up for: the next one is a period after it.
        const auto now = Clock::now();
        if (next < now) next = now;
        std::this_thread::sleep_until(next);
    }
}

std::vector<FrameWatch::Frame> FrameWatch::take() {
    std::lock_guard guard(lock_);
    // Emptied as it is returned, so each kept frame comes out of one `take` only.
    return std::exchange(kept_, {});
}

FrameWatch::Frame FrameWatch::latest() {
    std::lock_guard guard(lock_);
    return latest_;
}

bool FrameWatch::wait_for(const std::function<bool(const Frame&)>& done, std::chrono::seconds limit) {
    std::unique_lock guard(lock_);
    // `done` runs with `lock_` held, so it must not call this watch's locking methods; it is also
    // asked once before any wait.
    return changed_.wait_for(guard, limit, [&] { return done(latest_); });
}

bool FrameWatch::wait_kept(std::size_t more, std::chrono::seconds limit) {
    std::unique_lock guard(lock_);
    // Counted from `kept_count_`, not `kept_.size()`, so a `take` meanwhile does not change the
    // target.
    const std::size_t until = kept_count_ + more;
    return changed_.wait_for(guard, limit, [&] { return kept_count_ >= until; });
}

FrameWatch::Clock::duration FrameWatch::longest_read_gap() {
    std::lock_guard guard(lock_);
    return longest_gap_;
}

}  // namespace vexo::desktoptest
