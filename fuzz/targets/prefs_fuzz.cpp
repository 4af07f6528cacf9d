// settings.json: accepted preferences written as the program writes them read back the same.
#include "fuzz_check.hpp"
#include "shared/prefs.hpp"

using namespace vexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto prefs = read_prefs_text(fuzz::as_text(data, size));
    if (!prefs) return 0;
    auto again = read_prefs_text(prefs_file_text(*prefs));
    fuzz::check(again.has_value(), "written preferences read again");
    fuzz::check(*again == *prefs, "written preferences read the same");
    return 0;
}
