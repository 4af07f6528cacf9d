#pragma once
// The content-security policy of the pages and the hash sources of their scripts.
#include <span>
#include <string>
#include <string_view>

namespace vexo {

// The policy fixed in the application's configuration. It names no script source of its own, so
// scripts fall back to `default-src`.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "connect-src ipc: http://ipc.localhost";

// A script's hash source: "'sha256-" + padded base64 of SHA-256 over the text with every CRLF
// turned into LF + "'", so a script that differs by line ends alone keeps its hash.
std::string script_hash(std::string_view text);

// The policy sent with one page: the fixed policy plus a `script-src` of 'self', the scripts'
// hashes and the page's inline-script hashes. 'self' stays beside the hashes: every page script is
// an external file of our own, which a hash list alone would block.
std::string page_policy(std::span<const std::string_view> script_hashes,
                        std::span<const std::string_view> inline_hashes);

}  // namespace vexo
