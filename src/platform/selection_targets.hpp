#pragma once
// The list of targets another program's clipboard offers (its answer to TARGETS), read as outside
// input: what the program may ask that owner for, and whether the owner answered nonsense.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::platform {

// Targets kept from one list; more are dropped (a clipboard offers a few dozen at most).
inline constexpr std::size_t kMaxOwnerTargets = 512;
// The longest target name kept.
inline constexpr std::size_t kMaxTargetName = 255;

struct OwnerTargets {
    // The content targets, each once, in the order listed.
    std::vector<std::string> targets;
    // Atoms the server has no name for, or names no program gives a target (empty, not UTF-8,
    // control characters, too long): an owner that lists one answered nonsense.
    std::size_t invalid = 0;
    bool nonsense() const { return invalid > 0; }
};

// Targets that describe the selection rather than hold its content (TARGETS, TIMESTAMP, ...).
bool selection_meta_target(std::string_view name);

// One entry per listed atom: its name, or none when the atom has no name.
OwnerTargets read_owner_targets(std::span<const std::optional<std::string>> atoms);

}  // namespace vexo::platform
