#include "base/ws_random.hpp"

#include <array>
#include <cstddef>

#include <sodium.h>

#include <boost/beast/websocket/detail/prng.hpp>

#include "base/crypto.hpp"

namespace vexo {

std::uint32_t ws_random_word() {
    // Every frame a client sends takes a masking key: one system call per four bytes would cost
    // more than masking the frame. The words come from the secure source a block at a time, and
    // each is handed out once, on the thread that drew it.
    thread_local std::array<std::uint32_t, 64> block;
    thread_local std::size_t next = block.size();
    if (next == block.size()) {
        crypto_ready();
        randombytes_buf(block.data(), sizeof block);
        next = 0;
    }
    return block[next++];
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
