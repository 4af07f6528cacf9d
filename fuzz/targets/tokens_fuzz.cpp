// The token readers: the sign-in and refresh answers, and the access token's expiry. An accepted
// answer written again as compact JSON reads the same.
#include "account/session_tokens.hpp"
#include "account/token_pair.hpp"
#include "fuzz_check.hpp"

using namespace vexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::as_text(data, size);
    (void)access_token_expiry(text);
    (void)access_token_usable(text, 1'800'000'000);
    for (auto keys : {std::pair<std::string_view, std::string_view>{"access_token", "refresh_token"},
                      std::pair<std::string_view, std::string_view>{"token", "refreshToken"}}) {
        auto pair = read_token_pair(text, "TokenAnswer", keys.first, keys.second);
        if (!pair) continue;
        auto written = fuzz::json_again(text);
        fuzz::check(written.has_value(), "an accepted answer is JSON");
        auto again = read_token_pair(*written, "TokenAnswer", keys.first, keys.second);
        fuzz::check(again && again->access == pair->access && again->refresh == pair->refresh,
                    "the answer written again reads the same");
    }
    return 0;
}
