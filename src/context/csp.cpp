/*
 * Computes script hash sources and assembles each page's content-security policy from the fixed
 * policy and those hashes.
 */
#include "context/csp.hpp"

#include "base/crypto.hpp"

namespace vexo {

std::string script_hash(std::string_view text) {
    std::string lf;
    lf.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a CR directly followed by LF is dropped: "a\r\nb" hashes as "a\nb", while a lone CR
        // in "a\rb" is kept.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        lf += text[i];
    }
    const Sha256 digest = sha256(std::string_view(lf));
    return "'sha256-" + base64_encode(digest, Base64::Standard) + "'";
}

std::string page_policy(std::span<const std::string_view> script_hashes,
                        std::span<const std::string_view> inline_hashes) {
    std::string policy(content_security_policy);
    policy += "; script-src 'self'";
    // External script hashes come first and then the page's inline hashes, each after a space;
    // with both lists empty the policy ends in "; script-src 'self'".
    for (const auto hashes : {script_hashes, inline_hashes}) {
        for (const std::string_view hash : hashes) {
            policy += ' ';
            policy += hash;
        }
    }
    return policy;
}

}  // namespace vexo
