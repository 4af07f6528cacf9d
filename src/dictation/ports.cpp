#include "dictation/ports.hpp"

#include "dictation/notices.hpp"

namespace vexo {

void clear_start_times() {}

RecordingEvents& recording_events() {
    static RecordingEvents r;
    return r;
}

void send_pill_state(const Json& state) { recording_pill().record(state); }
void emit_event(const std::string& event, const Json& payload) {
    std::lock_guard g(recording_events().lock);
    recording_events().events.emplace_back(event, payload);
}
void track_event(const std::string& name, const Json& props) {
    std::lock_guard g(recording_events().lock);
    recording_events().tracked.emplace_back(name, props);
}
void emit_dictation_phase(const std::string& phase, std::optional<std::uint64_t> words, std::optional<std::string> reason) {
    Json p{{"phase", phase}};
    if (words) p["words"] = *words;
    if (reason) p["reason"] = *reason;
    emit_event("dictation://state", p);
}

}  // namespace vexo
