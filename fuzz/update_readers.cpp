// Fuzz target: the readers of what the update host sends and what the build configures. The
// input's first byte picks the reader; the rest is its text. A signature that reads is also
// checked against a fixed key and the input, which must fail quietly, never crash.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "account/minisign.hpp"
#include "account/update_feed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 6) {
        case 0: (void)vexo::read_minisign_key(text); break;
        case 1: (void)vexo::read_minisign_key_base64(text); break;
        case 2:
        case 3: {
            auto signature = data[0] % 6 == 2 ? vexo::read_minisign_signature(text)
                                               : vexo::read_minisign_signature_base64(text);
            if (signature) {
                (void)vexo::trusted_comment_field(signature->trusted_comment, "version");
                vexo::MinisignKey key;
                key.key_id = signature->key_id;
                (void)vexo::verify_minisign(key, *signature, std::span(data, size));
            }
            break;
        }
        case 4: (void)vexo::read_feed(text); break;
        case 5: (void)vexo::parse_version(text); break;
    }
    return 0;
}
