// hotkeys.json: accepted bindings written as the program writes them read back the same.
#include "fuzz_check.hpp"
#include "hotkeys/saved.hpp"

using namespace vexo;
using namespace vexo::hotkeys;

// Input that is not JSON, or not a bindings record, is skipped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto json = parse_json(fuzz::as_text(data, size));
    if (!json) return 0;
    auto saved = saved_from_json(*json);
    if (!saved) return 0;
    auto written = json_pretty(saved_to_json(*saved));
    auto reread = parse_json(written);
    fuzz::check(reread.has_value(), "written bindings are JSON");
    auto again = saved_from_json(*reread);
    fuzz::check(again.has_value(), "written bindings read again");
    // Compares the written texts rather than the records, so the second pretty rewrite must match
    // the first byte for byte.
    fuzz::check(json_pretty(saved_to_json(*again)) == written, "written bindings read the same");
    return 0;
}
