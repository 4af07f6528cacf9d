#pragma once
// Keyboard facilities: raw keyboard records of the whole system, the key state of each virtual key,
// input synthesis, and the hot-key registry that tells whether a chord is already taken.
// Windows semantics: virtual-key codes, left/right-specific modifier codes, records in arrival order.
#include <cstdint>
#include <functional>
#include <span>

namespace vexo::platform {

// Raw record flags.
inline constexpr std::uint16_t kRawKeyBreak = 0x1;  // key up
inline constexpr std::uint16_t kRawKeyE0 = 0x2;     // extended key

// One keyboard record as the raw-input window receives it.
struct RawKeyRecord {
    std::uint16_t vk = 0;
    std::uint16_t make_code = 0;
    std::uint16_t flags = 0;
    bool injected = false;  // synthesized by some program (no device behind it)
};

// Flags of one synthesized key event.
inline constexpr std::uint32_t kKeyEventExtended = 0x1;
inline constexpr std::uint32_t kKeyEventKeyUp = 0x2;
inline constexpr std::uint32_t kKeyEventUnicode = 0x4;

struct KeyInput {
    std::uint16_t vk = 0;    // 0 with kKeyEventUnicode
    std::uint16_t scan = 0;  // the UTF-16 unit with kKeyEventUnicode
    std::uint32_t flags = 0;
};

// Hot-key modifier flags.
inline constexpr std::uint32_t kModAlt = 0x1;
inline constexpr std::uint32_t kModControl = 0x2;
inline constexpr std::uint32_t kModShift = 0x4;
inline constexpr std::uint32_t kModWin = 0x8;
inline constexpr std::uint32_t kModNoRepeat = 0x4000;

using RawKeyHandler = std::function<void(const RawKeyRecord&)>;

class Input {
public:
    virtual ~Input() = default;

    // Runs the raw keyboard on the calling thread: registers for every keyboard record of the system,
    // calls `registered` once with whether that worked, then hands each record to `on_record` in
    // arrival order until `stop_raw_keyboard`. Answers when the loop ends (at once when the
    // registration failed).
    virtual void run_raw_keyboard(const RawKeyHandler& on_record, const std::function<void(bool)>& registered) = 0;
    virtual void stop_raw_keyboard() = 0;

    // Whether the key is down now (left/right-specific codes for the modifiers).
    virtual bool key_down(std::uint16_t vk) = 0;

    // Synthesizes the events in order; answers how many were accepted.
    virtual unsigned send_input(std::span<const KeyInput> events) = 0;

    // Registers a system-wide hot key for the calling thread under `id`; false when the system
    // refuses it (another program, or this one, already holds the chord).
    virtual bool register_hot_key(int id, std::uint32_t modifiers, std::uint16_t vk) = 0;
    virtual bool unregister_hot_key(int id) = 0;
};

}  // namespace vexo::platform
