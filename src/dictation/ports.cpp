/*
 * Routes every pill call of the pipeline through one process-wide slot. `install_pill_seam` stores
 * a set of functions and answers an install number, and `remove_pill_seam` clears the slot only
 * for the latest number. Each call copies the current seam, or the recording pill's seam when none
 * is installed, under the lock, then calls it without the lock; an empty function member drops the
 * call. `RecordingPill` appends each call as an entry under its mutex and signals a condition
 * variable, so tests can read filtered entries or wait for a state.
 */
#include "dictation/ports.hpp"

namespace vexo {
namespace {

// Never destroyed, like the recording pill: the detached note and dismiss threads may still reach
// the pill while the process exits.
struct PillSlot {
    std::mutex lock;
    std::optional<PipelinePillPorts> pill;
    std::uint64_t installs = 0;
};
PillSlot& slot() {
    // Allocated once and never deleted, so the slot outlives static destruction.
    static auto* installed = new PillSlot;
    return *installed;
}

// Copied out so the call runs without the lock (a seam may call back into the pipeline).
PipelinePillPorts pill() {
    auto& s = slot();
    std::lock_guard guard(s.lock);
    // The fallback seam is built anew on each call; its functions point at the recording pill,
    // which is never destroyed.
    return s.pill ? *s.pill : recording_pill().seam();
}

}  // namespace

std::uint64_t install_pill_seam(PipelinePillPorts seam) {
    auto& s = slot();
    std::lock_guard guard(s.lock);
    s.pill = std::move(seam);
    // Install numbers count from 1. For example, installing A answers 1 and installing B answers
    // 2; `remove_pill_seam(1)` then leaves B in place, while `remove_pill_seam(2)` clears it.
    return ++s.installs;
}

void remove_pill_seam(std::uint64_t number) {
    auto& s = slot();
    std::lock_guard guard(s.lock);
    if (s.installs == number) s.pill.reset();
}

bool pill_seam_installed() {
    auto& s = slot();
    std::lock_guard guard(s.lock);
    return s.pill.has_value();
}

void send_pill_state(const Json& state) {
    if (auto f = pill().send_pill_state) f(state);
}

void show_pill_for_hold_now(PillShowing showing) {
    if (auto f = pill().show_pill_for_hold_now) f(std::move(showing));
}

void eval_in_pill(const std::string& script) {
    if (auto f = pill().eval_in_pill) f(script);
}

bool pill_page_ready() {
    auto f = pill().pill_page_ready;
    // With no function, the page reads as not ready.
    return f && f();
}

void emit_event(const std::string& event, const Json& payload) {
    if (auto f = pill().emit_event) f(event, payload);
}

void show_ghost_words(const std::string& text, bool polished) {
    if (auto f = pill().show_ghost_words) f(text, polished);
}

void emit_dictation_phase(const std::string& phase, std::optional<std::uint64_t> words,
                          std::optional<std::string> reason) {
    // For example, ("error", nullopt, "nothing_kept") sends
    // {"phase":"error","reason":"nothing_kept"}, without a words key.
    Json payload{{"phase", phase}};
    if (words) payload["words"] = *words;
    if (reason) payload["reason"] = *reason;
    emit_event("dictation://state", payload);
}

void hide_pill() { send_pill_state(Json{{"state", "hide"}}); }

void RecordingPill::add(Entry entry) {
    {
        std::lock_guard guard(lock_);
        entries_.push_back(std::move(entry));
    }
    // The notify comes after the lock is released; waiters recheck the whole history.
    changed_.notify_all();
}

std::vector<RecordingPill::Entry> RecordingPill::entries() {
    std::lock_guard guard(lock_);
    // A copy is returned, so the filters below iterate without holding the lock.
    return entries_;
}

std::vector<Json> RecordingPill::states() {
    std::vector<Json> out;
    for (auto& e : entries())
        if (e.kind == Entry::Kind::State || e.kind == Entry::Kind::Show) out.push_back(e.json);
    return out;
}

std::vector<std::string> RecordingPill::scripts() {
    std::vector<std::string> out;
    for (auto& e : entries())
        if (e.kind == Entry::Kind::Script) out.push_back(e.text);
    return out;
}

std::vector<Json> RecordingPill::events(const std::string& name) {
    std::vector<Json> out;
    for (auto& e : entries())
        if (e.kind == Entry::Kind::Event && e.text == name) out.push_back(e.json);
    return out;
}

void RecordingPill::clear() {
    std::lock_guard guard(lock_);
    entries_.clear();
}

void RecordingPill::set_page_ready(bool ready) {
    std::lock_guard guard(lock_);
    page_ready_ = ready;
}

bool RecordingPill::wait_for_state(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    // The predicate scans the whole history, so a state added before the wait began also matches;
    // the answer is false only when `limit` passes without a match.
    return changed_.wait_for(guard, limit, [&] {
        for (auto& e : entries_)
            if ((e.kind == Entry::Kind::State || e.kind == Entry::Kind::Show) && match(e.json)) return true;
        return false;
    });
}

PipelinePillPorts RecordingPill::seam() {
    using K = Entry::Kind;
    PipelinePillPorts s;
    s.send_pill_state = [this](const Json& state) { add({K::State, state, {}, {}, 0}); };
    s.show_pill_for_hold_now = [this](PillShowing showing) {
        // A Show entry keeps the state, target and hold number, but not the key time.
        add({K::Show, std::move(showing.state), {}, showing.target, showing.hold});
    };
    s.eval_in_pill = [this](const std::string& script) { add({K::Script, nullptr, script, {}, 0}); };
    s.pill_page_ready = [this] {
        std::lock_guard guard(lock_);
        return page_ready_;
    };
    s.emit_event = [this](const std::string& event, const Json& payload) { add({K::Event, payload, event, {}, 0}); };
    s.show_ghost_words = [this](const std::string& text, bool polished) {
        // A Ghost entry keeps the polished flag in its json and the words in its text.
        add({K::Ghost, Json{{"polished", polished}}, text, {}, 0});
    };
    return s;
}

RecordingPill& recording_pill() {
    // Never destroyed: the detached note and dismiss threads may still record into it while the
    // process exits.
    static RecordingPill* pill = new RecordingPill;
    return *pill;
}

}  // namespace vexo
