// The assist configuration from the service: the same record written again as compact JSON reads
// as the same configuration.
#include "fuzz_check.hpp"
#include "shared/org_config.hpp"

using namespace vexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::as_text(data, size);
    auto config = read_config_text(text);
    if (!config) return 0;
    auto written = fuzz::json_again(text);
    fuzz::check(written.has_value(), "an accepted configuration is JSON");
    auto again = read_config_text(*written);
    fuzz::check(again.has_value() && *again == *config, "the configuration written again reads the same");
    return 0;
}
