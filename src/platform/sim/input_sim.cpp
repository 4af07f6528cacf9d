/*
 * SimInput keeps, under one mutex, a 256-entry key state, a queue of raw key records drained by
 * run_raw_keyboard, the batches given to send_input, and a hot-key registry. press, release,
 * deliver and send_input queue records only while the raw loop runs, and each queued record is
 * counted in delivered_. The loop counts handled_ after its handler returns, and wait_raw_idle
 * waits until the two counts meet. The registry treats a chord as busy if another program, the
 * program's own shortcuts or a registered hot key holds it.
 */
#include "platform/sim/input_sim.hpp"

namespace vexo::platform::sim {
namespace {

// What raw input reports for a left/right-specific code.
RawKeyRecord record_for(std::uint16_t vk, bool down) {
    RawKeyRecord r;
    r.vk = vk;
    // The scan code is derived from vk: 0xA2 gives 0x22 | 0x01 = 0x23, and 0 stays 0.
    r.make_code = static_cast<std::uint16_t>(vk == 0 ? 0 : (vk & 0x7F) | 0x01);
    r.flags = down ? 0 : kRawKeyBreak;
    // Left/right-specific codes are reported under their shared generic code, and the right-hand
    // member of two of the pairs also carries the E0 flag.
    switch (vk) {
        case 0xA0: case 0xA1: r.vk = 0x10; break;
        case 0xA2: r.vk = 0x11; break;
        case 0xA3: r.vk = 0x11; r.flags |= kRawKeyE0; break;
        case 0xA4: r.vk = 0x12; break;
        case 0xA5: r.vk = 0x12; r.flags |= kRawKeyE0; break;
        default: break;
    }
    return r;
}

std::uint16_t generic_of(std::uint16_t vk) {
    switch (vk) {
        case 0xA0: case 0xA1: return 0x10;
        case 0xA2: case 0xA3: return 0x11;
        case 0xA4: case 0xA5: return 0x12;
        default: return 0;
    }
}

}  // namespace

// Codes of 256 and above are ignored. After a sided code changes, the generic code is recomputed
// as down while either side is down, so releasing one side keeps it down if the other is still
// held.
void SimInput::set_state_locked(std::uint16_t vk, bool down) {
    if (vk >= 256) return;
    state_[vk] = down;
    if (std::uint16_t g = generic_of(vk)) {
        std::uint16_t left = g == 0x10 ? 0xA0 : g == 0x11 ? 0xA2 : 0xA4;
        state_[g] = state_[left] || state_[left + 1];
    }
}

void SimInput::enqueue(const RawKeyRecord& record) {
    queue_.push_back(record);
    ++delivered_;
    cv_.notify_all();
}

// registered is called without the lock and reports whether registration succeeded; on false the
// loop never starts. The handler also runs unlocked, so it may call press, send_input or key_down
// without deadlocking.
void SimInput::run_raw_keyboard(const RawKeyHandler& on_record, const std::function<void(bool)>& registered) {
    std::unique_lock lock(mutex_);
    if (!registration_ok_) {
        lock.unlock();
        registered(false);
        return;
    }
    running_ = true;
    stop_ = false;
    lock.unlock();
    registered(true);
    lock.lock();
    while (true) {
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        // A stop request wins over pending records, which are then counted and dropped below.
        if (stop_) break;
        RawKeyRecord r = queue_.front();
        queue_.pop_front();
        lock.unlock();
        on_record(r);
        lock.lock();
        ++handled_;
        cv_.notify_all();
    }
    running_ = false;
    // Records nobody will read count as handled so waiters do not hang.
    handled_ += queue_.size();
    queue_.clear();
    cv_.notify_all();
}

void SimInput::stop_raw_keyboard() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    cv_.notify_all();
}

bool SimInput::key_down(std::uint16_t vk) {
    std::lock_guard lock(mutex_);
    return vk < 256 && state_[vk];
}

// Every batch is recorded whole, but at most send_limit_ events are accepted, taken from the
// front, and their count is returned. Unicode packets leave the key state alone, while other
// events update it like a physical key. Every accepted event is queued as an injected record if
// the loop runs.
unsigned SimInput::send_input(std::span<const KeyInput> events) {
    std::function<void(const KeyInput&)> listener;
    unsigned accepted = 0;
    {
        std::lock_guard lock(mutex_);
        sent_.emplace_back(events.begin(), events.end());
        listener = synth_listener_;
        for (const KeyInput& e : events) {
            if (accepted >= send_limit_) break;
            ++accepted;
            bool down = !(e.flags & kKeyEventKeyUp);
            RawKeyRecord r;
            if (e.flags & kKeyEventUnicode) {
                r.vk = 0xE7;  // what Windows reports for a Unicode packet
            } else {
                set_state_locked(e.vk, down);
                r = record_for(e.vk, down);
                // The caller's scan code replaces the one record_for derived.
                r.make_code = e.scan;
            }
            r.flags = static_cast<std::uint16_t>((r.flags & ~kRawKeyBreak) | (down ? 0 : kRawKeyBreak));
            r.injected = true;
            if (running_) enqueue(r);
        }
    }
    // The listener, copied under the lock, is called after unlocking so it may call back into
    // SimInput, and it sees only the accepted events.
    if (listener)
        for (unsigned i = 0; i < accepted; ++i) listener(events[i]);
    return accepted;
}

void SimInput::press(std::uint16_t vk) {
    std::lock_guard lock(mutex_);
    set_state_locked(vk, true);
    if (running_) enqueue(record_for(vk, true));
}

void SimInput::release(std::uint16_t vk) {
    std::lock_guard lock(mutex_);
    set_state_locked(vk, false);
    if (running_) enqueue(record_for(vk, false));
}

void SimInput::deliver(const RawKeyRecord& record) {
    std::lock_guard lock(mutex_);
    if (running_) enqueue(record);
}

void SimInput::set_key_state(std::uint16_t vk, bool down) {
    std::lock_guard lock(mutex_);
    set_state_locked(vk, down);
}

void SimInput::set_raw_registration(bool ok) {
    std::lock_guard lock(mutex_);
    registration_ok_ = ok;
}

void SimInput::wait_raw_idle() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return handled_ >= delivered_; });
}

bool SimInput::raw_running() {
    std::lock_guard lock(mutex_);
    return running_;
}

std::vector<std::vector<KeyInput>> SimInput::sent_batches() {
    std::lock_guard lock(mutex_);
    return sent_;
}

void SimInput::set_send_limit(unsigned limit) {
    std::lock_guard lock(mutex_);
    send_limit_ = limit;
}

void SimInput::set_synth_listener(std::function<void(const KeyInput&)> listener) {
    std::lock_guard lock(mutex_);
    synth_listener_ = std::move(listener);
}

// The caller must hold mutex_. A hot key registered on any thread counts, so two threads cannot
// register the same chord.
bool SimInput::combo_busy(const Combo& c) {
    if (elsewhere_.contains(c) || own_.contains(c)) return true;
    for (const auto& [key, held] : registered_)
        if (held == c) return true;
    return false;
}

bool SimInput::register_hot_key(int id, std::uint32_t modifiers, std::uint16_t vk) {
    std::lock_guard lock(mutex_);
    ++probes_;
    // Ids are per thread: the same id on another thread is a separate registration, and
    // unregister_hot_key finds only the calling thread's own.
    auto key = std::make_pair(std::this_thread::get_id(), id);
    // combo keeps only the low four modifier bits, so chords that differ only in higher bits
    // collide.
    Combo c = combo(modifiers, vk);
    // Every call counts as a probe, even one that fails.
    if (registered_.contains(key) || combo_busy(c)) return false;
    registered_[key] = c;
    return true;
}

bool SimInput::unregister_hot_key(int id) {
    std::lock_guard lock(mutex_);
    return registered_.erase(std::make_pair(std::this_thread::get_id(), id)) > 0;
}

void SimInput::take_chord_elsewhere(std::uint32_t modifiers, std::uint16_t vk) {
    std::lock_guard lock(mutex_);
    elsewhere_.insert(combo(modifiers, vk));
}

void SimInput::free_chord_elsewhere(std::uint32_t modifiers, std::uint16_t vk) {
    std::lock_guard lock(mutex_);
    elsewhere_.erase(combo(modifiers, vk));
}

bool SimInput::claim_own_shortcut(std::uint32_t modifiers, std::uint16_t vk) {
    std::lock_guard lock(mutex_);
    Combo c = combo(modifiers, vk);
    if (combo_busy(c)) return false;
    own_.insert(c);
    return true;
}

void SimInput::release_own_shortcut(std::uint32_t modifiers, std::uint16_t vk) {
    std::lock_guard lock(mutex_);
    // Only one matching entry is erased, and releasing a chord that was never claimed does
    // nothing.
    auto it = own_.find(combo(modifiers, vk));
    if (it != own_.end()) own_.erase(it);
}

unsigned SimInput::probe_count() {
    std::lock_guard lock(mutex_);
    return probes_;
}

}  // namespace vexo::platform::sim
