#pragma once
// The WebSocket client's randomness. Every connection's handshake key and every frame's masking
// key are drawn from the system's secure random source, each word used once: Beast asks for
// them through its generator hook, which base/ws_random.cpp answers with `ws_random_word`.
#include <cstdint>

namespace vexo {

// A 32-bit word from the system's secure random source, never handed out before; safe from any
// thread.
std::uint32_t ws_random_word();

}  // namespace vexo
