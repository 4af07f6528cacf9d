// The single-instance hand-over message: an accepted launch written as a later copy writes it
// reads back the same.
#include "fuzz_check.hpp"
#include "platform/hand_over.hpp"

using namespace vexo;
using namespace vexo::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto launch = read_hand_over(fuzz::as_text(data, size));
    if (!launch) return 0;
    auto again = read_hand_over(hand_over_text(*launch));
    fuzz::check(again.has_value(), "a written hand-over reads again");
    fuzz::check(again->args == launch->args && again->cwd == launch->cwd, "a written hand-over reads the same");
    return 0;
}
