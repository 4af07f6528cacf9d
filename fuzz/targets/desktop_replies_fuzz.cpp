// Other programs' answers on the desktop, any bytes read as the numbers they carry: the
// accessibility bus's extents, caret offsets, roles and states, and window properties (a frame, a
// process id, a desktop, a class). No reader overflows (the sanitizers stop the run), and every rectangle
// answered keeps its edges within 32 bits and holds what it must.
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/linux/atspi_replies.hpp"
#include "platform/x11_properties.hpp"

using namespace vexo::platform;
using namespace vexo::platform::linux_desktop;

namespace {

// The input taken a number at a time; zeros once it is used up.
class Numbers {
public:
    Numbers(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    // Copies at most sizeof(T) of the remaining bytes into a zeroed value, so a short tail fills
    // only the first bytes. For example, two bytes left for an int32_t leave the other two zero,
    // and at the end n is 0 and nothing is copied.
    template <typename T>
    T next() {
        T value{};
        const std::size_t n = std::min(sizeof value, size_ - at_);
        std::memcpy(&value, data_ + at_, n);
        at_ += n;
        return value;
    }
    // The count of unread bytes, used at the end to hand the tail to the class reader.
    std::size_t left() const { return size_ - at_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Takes a 64-bit value so that an edge sum like x + width can be formed without overflowing before
// it is tested.
bool fits(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// A rectangle must have no negative side, and both x + width and y + height must fit in 32 bits.
// For example, x = 2147483000 with width 1000 fails.
void check_edges(const Rect& r, const char* what) {
    vexo::fuzz::check(r.width >= 0 && r.height >= 0, what);
    vexo::fuzz::check(fits(std::int64_t{r.x} + r.width) && fits(std::int64_t{r.y} + r.height), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Numbers in(data, size);

    // The element box read here is used again below as the box the caret is placed in.
    const auto x = in.next<std::int32_t>(), y = in.next<std::int32_t>();
    const auto w = in.next<std::int32_t>(), h = in.next<std::int32_t>();
    // Only accepted extents are checked. They must fit 32 bits, must not be zero by zero, and must
    // convert to edges.
    if (auto extents = element_extents(x, y, w, h)) {
        check_edges(*extents, "an element's extents stay within 32 bits");
        vexo::fuzz::check(extents->width > 0 || extents->height > 0, "an element's extents have an area or a side");
        vexo::fuzz::check(edges_of(*extents).has_value(), "an element's extents have edges");
    }

    const auto offset = in.next<std::int32_t>(), count = in.next<std::int32_t>();
    if (auto character = caret_character(offset, count)) {
        // The chosen character lies in 0..offset and below count, so an offset of 7 with a count
        // of 5 can only give 0 to 4.
        vexo::fuzz::check(character->offset >= 0 && character->offset <= offset && character->offset < count,
                          "the caret's character is in the text");
        if (auto caret = caret_rect(*character, x, y, w, h)) {
            check_edges(*caret, "the caret stays within 32 bits");
            vexo::fuzz::check(caret->width == 1 && caret->height > 0, "the caret is one pixel wide and has a height");
            // A braced list evaluates in order, so the origin's x takes the earlier four bytes.
            const auto origin = Point{in.next<std::int32_t>(), in.next<std::int32_t>()};
            // Shifted into the window's terms, the caret must still be one pixel wide and as tall
            // as before.
            if (auto edges = edges_within(*caret, origin))
                vexo::fuzz::check(edges->right - edges->left == 1 && edges->bottom - edges->top == caret->height,
                                  "the caret in a window's terms keeps its size");
        }
    }

    (void)is_password_role(in.next<std::uint32_t>());
    // The count taken modulo 4 gives zero to three state words. The results here are discarded, so
    // only the sanitizers judge these calls.
    std::vector<std::uint32_t> words(in.next<std::uint8_t>() % 4);
    for (auto& word : words) word = in.next<std::uint32_t>();
    (void)holds_focus(words);

    // The sides come from 16-bit values, so the inner window never has a negative width or height.
    const Rect inside{in.next<std::int32_t>(), in.next<std::int32_t>(), in.next<std::uint16_t>(), in.next<std::uint16_t>()};
    // Zero to five extents, each a 32-bit value shifted right by 0 to 31 bits, so both tiny and
    // huge frames occur.
    std::vector<unsigned long> frame(in.next<std::uint8_t>() % 6);
    for (auto& extent : frame) extent = in.next<std::uint32_t>() >> (in.next<std::uint8_t>() % 32);
    const Rect outer = framed_rect(inside, frame);
    // A result equal to the inner window is not checked. Any other result must enclose it and fit
    // 32 bits.
    if (outer != inside) {
        check_edges(outer, "a framed window stays within 32 bits");
        vexo::fuzz::check(outer.x <= inside.x && outer.y <= inside.y &&
                              std::int64_t{outer.x} + outer.width >= std::int64_t{inside.x} + inside.width &&
                              std::int64_t{outer.y} + outer.height >= std::int64_t{inside.y} + inside.height,
                          "the frame is around the window");
    }

    // Zero to two items are read, so both an empty and an overlong process-id property are tried.
    std::vector<unsigned long> pid(in.next<std::uint8_t>() % 3);
    for (auto& item : pid) item = in.next<std::uint32_t>();
    const ProcessId process = process_of_property(pid);
    vexo::fuzz::check(process <= static_cast<ProcessId>(std::numeric_limits<std::int32_t>::max()), "a process id fits a pid");

    // Zero to nine work-area items and at most one current-desktop item are read. The
    // current-desktop item is used again for the desktop test below.
    std::vector<unsigned long> areas(in.next<std::uint8_t>() % 10), current(in.next<std::uint8_t>() % 2);
    for (auto& item : areas) item = in.next<std::uint32_t>() >> (in.next<std::uint8_t>() % 32);
    for (auto& item : current) item = in.next<std::uint32_t>();
    if (auto work = work_area_of_property(areas, current)) {
        check_edges(*work, "a work area stays within 32 bits");
        vexo::fuzz::check(work->x >= 0 && work->y >= 0 && work->width >= 0 && work->height >= 0,
                          "a work area has no negative item");
    }

    // The desktop item is filled from 64 bits, so the upper half is set wherever unsigned long is
    // that wide, while the check looks only at the low 32 bits.
    std::vector<unsigned long> on(in.next<std::uint8_t>() % 2);
    for (auto& item : on) item = in.next<std::uint64_t>();
    if (on_another_desktop(on, current))
        vexo::fuzz::check((on[0] & 0xFFFFFFFFul) != 0xFFFFFFFFul, "a window on all desktops is on the current one");

    // Whatever the number readers did not consume becomes the class property text.
    const auto rest = in.left();
    const std::string cls = class_of_property(vexo::fuzz::as_text(data + (size - rest), rest));
    vexo::fuzz::check(cls.find('\0') == std::string::npos, "a class name holds no NUL");
    return 0;
}
