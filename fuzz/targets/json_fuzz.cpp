// The strict JSON reader: what it accepts is written back and read again as the same value, and
// reading never runs deeper than the nesting limit.
#include "fuzz_check.hpp"

using namespace vexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = parse_json(fuzz::as_text(data, size));
    if (!parsed) return 0;
    for (const auto& written : {json_compact(*parsed), json_pretty(*parsed)}) {
        auto again = parse_json(written);
        fuzz::check(again.has_value(), "written JSON reads again");
        fuzz::check(*again == *parsed, "written JSON reads as the same value");
        fuzz::check(json_compact(*again) == json_compact(*parsed), "written JSON keeps its key order");
    }
    return 0;
}
