#include "base/ws_random.hpp"

#include <sodium.h>

#include <boost/beast/websocket/detail/prng.hpp>

#include "base/crypto.hpp"

namespace vexo {

std::uint32_t ws_random_word() {
    crypto_ready();
    return randombytes_random();
}

}  // namespace vexo

// Beast compiles its own sources once (base/beast_library.cpp) without its generator, and draws
// every handshake key and masking key through `make_prng`. Its own ChaCha generator repeats: it
// steps its block counter once per block but feeds the cipher a sixteenth of it, so the same
// sixteen words come back block after block. Every draw, secure or not, is a word from the
// system's source here.
namespace boost::beast::websocket::detail {

std::uint32_t const* prng_seed(std::seed_seq*) {
    // Only the library's own generator took a seed; nothing here does.
    static const std::uint32_t none[8] = {};
    return none;
}

generator make_prng(bool) { return &vexo::ws_random_word; }

}  // namespace boost::beast::websocket::detail
