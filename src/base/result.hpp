#pragma once
// Errors are values: a fallible operation answers its result or an error text.
#include <expected>
#include <string>
#include <utility>

namespace vexo {

template <typename T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace vexo
