#pragma once
// The person's bindings (hotkeys.json): chords of the hold features and press actions, whether the
// welcome was shown, the last "usual keys are taken" notice and the once-only notices already shown.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace vexo::hotkeys {

struct Saved {
    std::optional<std::string> dictate;
    std::optional<std::string> ask;
    std::optional<std::string> draw;
    std::optional<std::string> pasteLast;
    std::optional<std::string> toggle;
    bool welcomed = false;
    std::optional<std::string> noticed;
    std::vector<std::string> said;
};

// Strict: one object; a listed key of the wrong type refuses the whole record.
Result<Saved> saved_from_json(const Json& value);
// Keys in file order; absent texts and an empty `said` are left out, `welcomed` always written.
Json saved_to_json(const Saved& saved);

// hotkeys.json as loaded at start: the empty record when missing or unreadable, and the chords of
// an earlier default set forgotten.
Saved load_saved(const std::optional<std::filesystem::path>& path);

// Written through a temporary file and one rename, so a failed write never empties the bindings.
Result<void> write_saved(const std::filesystem::path& path, const Saved& saved);

}  // namespace vexo::hotkeys
