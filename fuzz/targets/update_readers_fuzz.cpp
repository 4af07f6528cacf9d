// The readers of what the update host sends and what the build configures: the minisign key and
// signature (as files and as base64), the feed and the versions it announces. The input's first
// byte picks the reader; the rest is its text. A signature that reads is also checked against a
// key that never made it, which must fail quietly.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "account/minisign.hpp"
#include "account/update_feed.hpp"
#include "fuzz_check.hpp"

using namespace vexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text = fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 6) {
        case 0: (void)read_minisign_key(text); break;
        case 1: (void)read_minisign_key_base64(text); break;
        case 2:
        case 3: {
            auto signature = data[0] % 6 == 2 ? read_minisign_signature(text) : read_minisign_signature_base64(text);
            if (signature) {
                (void)trusted_comment_field(signature->trusted_comment, "version");
                MinisignKey key;
                key.key_id = signature->key_id;
                fuzz::check(!verify_minisign(key, *signature, std::span(data, size)), "a key of zeros verifies nothing");
            }
            break;
        }
        case 4:
            if (auto release = read_feed(text)) {
                auto again = parse_version(release->version_text);
                fuzz::check(again && *again == release->version, "the announced version reads the same again");
            }
            break;
        case 5:
            if (auto version = parse_version(text))
                fuzz::check(compare_versions(*version, *version) == std::strong_ordering::equal,
                            "a version equals itself");
            break;
    }
    return 0;
}
