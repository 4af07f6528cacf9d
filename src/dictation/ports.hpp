#pragma once
// The dictation pipeline's seam onto the pill (with the app-wide dictation events that go with it).
// Every part of the pipeline reaches the pill only through the functions below `PipelinePillPorts`.
// Analytics go through the pipeline's own `track_event` (dictation.hpp), into the queue it was
// handed.
//
// Installing: the pill's owner calls `install_pill_seam` once at set-up with every member of
// `PipelinePillPorts` filled, its functions bound to the application handle, and takes it back
// with `remove_pill_seam` when it ends. A later install replaces the earlier one. Until something is installed, the recording pill below receives every call; tests
// read it (and may install it explicitly).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "dictation/delivery.hpp"

namespace vexo {

using PillClock = std::chrono::steady_clock;

// One showing of the pill for a hold, handed to the main thread.
struct PillShowing {
    std::optional<TargetWindow> target;  // place the pill on this window's monitor (else the pointer's)
    PillClock::time_point key_time;      // the key-down instant the pill reports its timing against
    Json state;                          // one pill state ({"state": "press", ...})
    std::uint64_t hold = 0;              // a showing for an older hold than `hold_number` does nothing
};

struct PipelinePillPorts {
    // Hands one state to the pill page (kept until the page reports ready). Any thread; never blocks.
    std::function<void(const Json& state)> send_pill_state;
    // Posts the showing to the main thread (show_pill_for_hold_now there). Any thread; never blocks.
    std::function<void(PillShowing showing)> show_pill_for_hold_now;
    // Evaluates a script in the pill window when it exists. Any thread.
    std::function<void(const std::string& script)> eval_in_pill;
    // Whether the pill page has reported ready (the level meter is drawn only then).
    std::function<bool()> pill_page_ready;
    // Emits an event to every window ("dictation://state", "dictation://level"); failures ignored.
    std::function<void(const std::string& event, const Json& payload)> emit_event;
    // The live words at the caret (the overlay), for every non-blank live text of a hold.
    std::function<void(const std::string& text, bool polished)> show_ghost_words;
};

// Answers the number of this install, for `remove_pill_seam`.
std::uint64_t install_pill_seam(PipelinePillPorts seam);
// Takes the seam of install `number` back, when no later install replaced it: the calls reach the
// recording pill again.
void remove_pill_seam(std::uint64_t number);
// Whether the running program installed its own.
bool pill_seam_installed();

// --- the pipeline's calls (any thread)
void send_pill_state(const Json& state);
void show_pill_for_hold_now(PillShowing showing);
void eval_in_pill(const std::string& script);
bool pill_page_ready();
void emit_event(const std::string& event, const Json& payload);
void show_ghost_words(const std::string& text, bool polished);

// "dictation://state" with {phase, words?, reason?} to every window.
void emit_dictation_phase(const std::string& phase, std::optional<std::uint64_t> words = std::nullopt,
                          std::optional<std::string> reason = std::nullopt);
// The pill state {"state": "hide"}.
void hide_pill();

// The stand-in pill: keeps everything sent, in order, and lets a test wait for it.
class RecordingPill {
public:
    struct Entry {
        enum class Kind { State, Show, Script, Event, Ghost } kind;
        Json json;           // the state (State, Show), the payload (Event)
        std::string text;    // the script (Script), the event name (Event), the words (Ghost)
        std::optional<TargetWindow> target;  // Show
        std::uint64_t hold = 0;              // Show
    };

    // Every pill state sent or shown, in order.
    std::vector<Json> states();
    std::vector<Entry> entries();
    std::vector<std::string> scripts();
    // The payloads of one event, in order.
    std::vector<Json> events(const std::string& name);
    void clear();
    // Whether the stand-in page reads as ready (off at first).
    void set_page_ready(bool ready);
    // Waits until a pill state satisfies `match`; false after `limit`.
    bool wait_for_state(const std::function<bool(const Json&)>& match,
                        std::chrono::milliseconds limit = std::chrono::seconds(5));
    PipelinePillPorts seam();

private:
    void add(Entry entry);
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
    bool page_ready_ = false;
};
RecordingPill& recording_pill();

}  // namespace vexo
