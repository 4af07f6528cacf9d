#pragma once
// The key engine: a deterministic state machine over key events, timer ticks and the system's key
// state that recognises holds, taps, double taps, hands-free and spoiling of the modifier-only
// chords ("pairs"), and the same gestures for chords with a key reported by global shortcuts.
// Time is given in (engine milliseconds); the threads around it live in service.cpp.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hotkeys/types.hpp"

namespace vexo::hotkeys {

// A short list of fired actions without heap use: one step yields a handful at most.
class FiredList {
public:
    static constexpr std::size_t kCapacity = 24;
    void push_back(const FiredAction& a) {
        if (size_ < kCapacity) items_[size_++] = a;
    }
    void append(const FiredList& other) {
        for (const FiredAction& a : other) push_back(a);
    }
    const FiredAction* begin() const { return items_.data(); }
    const FiredAction* end() const { return items_.data() + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }
    const FiredAction& operator[](std::size_t i) const { return items_[i]; }
    std::vector<FiredAction> to_vector() const { return {begin(), end()}; }

private:
    std::array<FiredAction, kCapacity> items_{};
    std::size_t size_ = 0;
};

// Whether a virtual key is down now (GetAsyncKeyState's role).
class KeyStateReader {
public:
    virtual ~KeyStateReader() = default;
    virtual bool key_down(std::uint16_t vk) = 0;
};

// The modifiers the system reads as held: left or right of each, plus 0x20 while right Ctrl is down.
std::uint8_t held_modifiers(KeyStateReader& keys);

struct FeatureSlot {
    std::optional<std::uint64_t> pressed_at;
    bool spoiled = false;
    bool started = false;
    bool with_key = false;
    bool second_press = false;
};

struct HeldKey {
    std::string_view name;
    std::uint16_t vk = 0;  // 0 when unknown (the key state cannot be asked)
};

struct PairBinding {
    HotkeyFeature feature = HotkeyFeature::Dictate;
    std::uint8_t mods = 0;
    friend bool operator==(const PairBinding&, const PairBinding&) = default;
};

struct PairState {
    std::array<FeatureSlot, 3> slots{};
    std::optional<std::uint64_t> last_tap;
    std::optional<std::uint64_t> lock_at;
    FiredList queued;
    std::array<bool, 3> ready{};
    bool dictating = false;
    bool locked = false;
    bool ctrl_alone = false;
    bool single_modifier = false;
    std::vector<PairBinding> bindings;
    std::vector<HeldKey> keys_down;
    bool blocked = false;
    std::optional<HotkeyFeature> pair_slot;
    std::uint8_t held = 0;
    std::uint8_t held_plain = 0;
    // A recording was seen running: its end, seen by a later step, resets the dictation flags.
    bool saw_recording = false;
};

// What one raw step reads besides the event.
struct StepInput {
    std::uint64_t now = 0;
    std::uint8_t sys = 0;  // held_modifiers, read before the step
    bool recording = false;
    bool ctrl_alone = false;
    bool single_modifier = false;
    KeyStateReader* keys = nullptr;  // for ordinary keys whose key-up was lost; none skips that check
};

struct StepOutput {
    FiredList fired;                // in sending order
    std::vector<std::string> logs;  // "[hotkeys] ..." texts without the tag
    bool mask = false;              // inject the mask key
    bool pending = false;           // a press waits for its hold: wake the hold timer
};

class KeyEngine {
public:
    KeyEngine() { state_.keys_down.reserve(16); }

    // One raw keyboard event.
    void raw_step(const KeyEvent& event, bool down, const StepInput& in, StepOutput& out);
    // Press or release of a chord with a key, from the global-shortcut facility.
    void shortcut_event(HotkeyFeature feature, bool pressed, std::uint64_t now, bool recording, StepOutput& out);
    // The hold timer's tick.
    void tick(std::uint64_t now, StepOutput& out);
    // New modifier-only bindings from the chooser. A pair held now is let go through the normal
    // release path first, so a running hold ends instead of losing its release. The same bindings
    // again (a configuration refresh that changed no chord) leave the keys as they are held.
    void set_bindings(std::vector<PairBinding> bindings, std::uint64_t now, StepOutput& out);
    // Releases the pair when the system no longer holds its modifiers (the hold watcher uses it too).
    FiredList find_missed_releases(std::uint8_t sys, std::uint8_t ev, std::uint64_t now, StepOutput& out);
    // The pipeline ended a recording on its own (Esc, time limit, failure).
    void recording_ended();

    // Operations on the state, as the threads use them.
    FiredList on_chord_press(HotkeyFeature f, std::uint64_t now, bool with_key, StepOutput& out);
    FiredList on_chord_release(HotkeyFeature f, std::uint64_t now, StepOutput& out);
    FiredList tick_holds(std::uint64_t now);
    FiredList spoil_hold(HotkeyFeature f);
    void retract_ready(HotkeyFeature f);
    std::optional<HotkeyFeature> find_pair_binding(std::uint8_t held, std::uint8_t held_plain) const;

    const PairState& state() const { return state_; }
    PairState& state() { return state_; }

private:
    void note_recording(bool recording);
    void clear_blocked_when_all_up();
    void finish(StepOutput& out, const FiredList& added);

    PairState state_;
};

}  // namespace vexo::hotkeys
