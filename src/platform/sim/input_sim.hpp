#pragma once
// The simulated keyboard: tests press and release keys, the raw keyboard loop hands the records to
// its handler in order on its own thread, the key state follows (or, to play a lost key-up, is set
// alone), synthesized input is recorded and comes back as injected records, and a hot-key registry
// holds the chords other programs took and the program's own global shortcuts.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/input.hpp"

namespace vexo::platform::sim {

class SimInput final : public Input {
public:
    // Input
    void run_raw_keyboard(const RawKeyHandler& on_record, const std::function<void(bool)>& registered) override;
    void stop_raw_keyboard() override;
    bool key_down(std::uint16_t vk) override;
    unsigned send_input(std::span<const KeyInput> events) override;
    bool register_hot_key(int id, std::uint32_t modifiers, std::uint16_t vk) override;
    bool unregister_hot_key(int id) override;

    // The physical keyboard. Left/right codes (0xA0..0xA5, 0x5B, 0x5C) set their own state and the
    // generic one; the record carries what raw input reports: the generic code, E0 for right Ctrl.
    void press(std::uint16_t vk);
    void release(std::uint16_t vk);
    // A record exactly as given (the key state is left alone).
    void deliver(const RawKeyRecord& record);
    // Changes the key state without any record: a key-up the system saw but raw input lost.
    void set_key_state(std::uint16_t vk, bool down);

    // Whether the raw keyboard registration succeeds.
    void set_raw_registration(bool ok);
    // Blocks until every record delivered so far has been handled by the raw loop.
    void wait_raw_idle();
    bool raw_running();

    // Synthesized input: the batches as sent; at most `limit` events of later batches are accepted.
    std::vector<std::vector<KeyInput>> sent_batches();
    void set_send_limit(unsigned limit);
    void set_synth_listener(std::function<void(const KeyInput&)> listener);

    // The hot-key registry. Chords another program holds; the program's own global shortcuts.
    void take_chord_elsewhere(std::uint32_t modifiers, std::uint16_t vk);
    void free_chord_elsewhere(std::uint32_t modifiers, std::uint16_t vk);
    bool claim_own_shortcut(std::uint32_t modifiers, std::uint16_t vk);
    void release_own_shortcut(std::uint32_t modifiers, std::uint16_t vk);
    unsigned probe_count();

private:
    using Combo = std::pair<std::uint32_t, std::uint16_t>;
    static Combo combo(std::uint32_t modifiers, std::uint16_t vk) { return {modifiers & 0x0F, vk}; }
    bool combo_busy(const Combo& c);
    void set_state_locked(std::uint16_t vk, bool down);
    void enqueue(const RawKeyRecord& record);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::array<bool, 256> state_{};
    std::deque<RawKeyRecord> queue_;
    std::uint64_t delivered_ = 0;
    std::uint64_t handled_ = 0;
    bool running_ = false;
    bool stop_ = false;
    bool registration_ok_ = true;

    std::vector<std::vector<KeyInput>> sent_;
    unsigned send_limit_ = ~0u;
    std::function<void(const KeyInput&)> synth_listener_;

    std::set<Combo> elsewhere_;
    std::multiset<Combo> own_;
    std::map<std::pair<std::thread::id, int>, Combo> registered_;
    unsigned probes_ = 0;
};

}  // namespace vexo::platform::sim
