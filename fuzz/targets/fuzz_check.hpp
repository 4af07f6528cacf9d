#pragma once
// What every fuzz target shares: a check that stops the run with a message (the fuzzer then keeps
// the input that broke it), and the input as text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"

namespace vexo::fuzz {

inline void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input written again as compact JSON, when it is JSON at all: readers that have no writer of
// their own must read this the same as the original.
inline std::optional<std::string> json_again(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed) return std::nullopt;
    return json_compact(*parsed);
}

}  // namespace vexo::fuzz
