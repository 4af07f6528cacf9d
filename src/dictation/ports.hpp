#pragma once
// Stand-in until the hold's pipeline seams land: the calls the finish makes to the pill, the
// app-wide events and analytics.
#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace vexo {

void send_pill_state(const Json& state);
void emit_event(const std::string& event, const Json& payload);
void track_event(const std::string& name, const Json& props);
void emit_dictation_phase(const std::string& phase, std::optional<std::uint64_t> words = std::nullopt,
                          std::optional<std::string> reason = std::nullopt);

void clear_start_times();

struct RecordingEvents {
    std::mutex lock;
    std::vector<std::pair<std::string, Json>> events;
    std::vector<std::pair<std::string, Json>> tracked;
};
RecordingEvents& recording_events();

}  // namespace vexo
