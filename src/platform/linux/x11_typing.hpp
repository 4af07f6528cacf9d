#pragma once
// Typing on an X11 desktop through XTest, on a connection of its own. A character the layout has
// (with the locks as they are) is typed on its own key, with Shift for the second level; any other
// goes on a scratch keycode (one no key uses) remapped to its keysym, in rounds when a text has
// more such characters than there are scratch keycodes. A keycode is remapped, or given back, only
// once the server has handed out the keys typed with it (their raw events came back), the
// application that gets the keys (the focused one, or with the focus on PointerRoot the one under
// the pointer) has read the map since (the RECORD extension shows its requests) and, when it takes
// pings (_NET_WM_PING), answered one. Xlib programs (xterm and its kin) take no pings and read the
// map from the server again at the keys they look up, however late (a stopped or starved one
// minutes later): nothing tells when they are done, so their scratch keycodes stay mapped, to be
// taken by a later batch once the free ones are used up, and go back when the facility ends; so do
// those of an application that did not answer its ping in time.
//
// The same connection answers the server's key state, and the keycodes a key grab needs.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "platform/input.hpp"
#include "platform/linux/x11_keymap.hpp"
#include "platform/linux/x11_raw_keyboard.hpp"

namespace vexo::platform::linux_desktop {

class KeymapReads;

class Typist {
public:
    explicit Typist(InjectedKeys& injected);
    ~Typist();
    Typist(const Typist&) = delete;
    Typist& operator=(const Typist&) = delete;

    // Sends the events in order; answers how many were sent.
    unsigned send_input(std::span<const KeyInput> events);
    // Whether `vk` (a key or a mouse button) is down as the server says.
    bool key_down(std::uint16_t vk);

    // What a grab of the key that types `keysym` needs: its keycode and the Num Lock modifier.
    struct GrabKey {
        KeyCode code = 0;
        unsigned num_lock = 0;
    };
    std::optional<GrabKey> grab_key(unsigned long keysym);

private:
    using Clock = std::chrono::steady_clock;

    // One batch's keycodes as it is typed.
    struct Batch {
        std::vector<KeyCode> scratch;                // keycodes characters may be mapped to
        std::vector<std::size_t> rounds;             // the steps each round of mappings starts at
        std::size_t next_round = 0;
        std::size_t next_code = 0;                   // round-robin: a keycode rests as long as possible
        std::map<KeyCode, unsigned long> mapped;     // scratch keycodes mapped, and to what
        std::set<KeyCode> parked;                    // left mapped for an earlier batch, not used by this one
        std::map<char32_t, KeyCode> assigned;        // the round's characters and their keycodes
        std::map<char32_t, KeyCode> held;            // characters pressed and not yet released
        KeyCode shift = 0;
        bool typed = false;
    };
    std::vector<KeyCode> scratch_keycodes();
    bool begin_round(Batch& batch, const std::vector<TypingStep>& steps, std::size_t at);
    bool type_step(Batch& batch, const TypingStep& step);
    void end_batch(Batch& batch);

    void drain_events();
    void on_event(XEvent& ev);
    bool fake_key(KeyCode code, bool down);
    void wait_delivered();
    std::vector<KeyCode> free_keycodes();
    void find_layout_keys(std::vector<TypingStep>& steps);
    void map_keycode(KeyCode code, unsigned long keysym);
    ::Window focused_window();
    bool wait_for_focused_application();
    void restore_scratch(const std::map<KeyCode, unsigned long>& mapped);
    bool ping(::Window window);

    InjectedKeys& injected_;
    std::mutex mutex_;
    Display* display_ = nullptr;
    bool xtest_ = false;
    Atom wm_protocols_ = 0;
    Atom net_wm_ping_ = 0;
    ::Window own_window_ = 0;
    int xi_opcode_ = 0;
    std::deque<std::pair<int, bool>> awaiting_;         // keys sent whose raw events have not come back
    std::map<KeyCode, unsigned long> pending_restore_;  // scratch keycodes still mapped, and to what
    KeymapReads* keymap_reads_ = nullptr;  // while a batch with characters is typed
    long ping_token_ = 0x5645584F;
    std::optional<KeyTable> table_;  // dropped when the mapping changes
};

}  // namespace vexo::platform::linux_desktop
