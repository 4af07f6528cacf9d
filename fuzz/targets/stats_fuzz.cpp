// stats.json: an accepted store written in the file's form reads back the same.
#include "account/stats.hpp"
#include "fuzz_check.hpp"

using namespace vexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto store = read_store(fuzz::as_text(data, size));
    if (!store) return 0;
    auto written = store_json(*store);
    auto again = read_store(written);
    fuzz::check(again.has_value(), "a written store reads again");
    fuzz::check(*again == *store, "a written store reads the same");
    fuzz::check(store_json(*again) == written, "a written store writes the same");
    return 0;
}
