// Base64 in its four forms: accepted text is exactly what encoding its bytes gives, so each value
// has one text (no stray bits, no letters from outside the form's alphabet).
#include "base/crypto.hpp"
#include "fuzz_check.hpp"

using namespace vexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::as_text(data, size);
    for (auto form : {Base64::Standard, Base64::StandardNoPad, Base64::UrlSafe, Base64::UrlSafeNoPad}) {
        auto bytes = base64_decode(text, form);
        if (!bytes) continue;
        fuzz::check(base64_encode(std::span<const std::uint8_t>(*bytes), form) == text,
                    "decoded bytes encode back to the same text");
    }
    auto encoded = base64_encode(std::span(data, size), Base64::UrlSafeNoPad);
    auto back = base64_decode(encoded, Base64::UrlSafeNoPad);
    fuzz::check(back && Bytes(data, data + size) == *back, "encoded bytes decode back");
    return 0;
}
