/*
 * Tests the simulated keyboard: raw key records delivered on a listener thread, key state kept
 * apart from those records, synthesized input batches and the hot-key registry. The RawKeyboard
 * fixture runs run_raw_keyboard on its own jthread. It stores each record, with the id of the
 * thread that delivered it, under a mutex, and reports the registration result through a promise.
 * A test must wait on that promise before pressing keys, and should read records through got(),
 * which waits for the listener to go idle first. TearDown stops the raw keyboard before the
 * jthread member is joined on destruction.
 */
#include "platform/sim/input_sim.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace vexo::platform::sim {
namespace {

class RawKeyboard : public ::testing::Test {
protected:
    void start() {
        // The lambdas capture this, so the fixture must outlive the thread. The jthread is
        // declared last, so it is destroyed, and therefore joined, before the members it uses.
        thread = std::jthread([this] {
            input.run_raw_keyboard(
                [this](const RawKeyRecord& r) {
                    // The record callback runs on the listener thread while got() reads on the
                    // test thread, so both sides take the same mutex.
                    std::lock_guard lock(mutex);
                    records.push_back(r);
                    threads.push_back(std::this_thread::get_id());
                },
                [this](bool ok) { registered.set_value(ok); });
        });
    }
    void TearDown() override {
        input.stop_raw_keyboard();
    }
    std::vector<RawKeyRecord> got() {
        // The record counts checked below rely on every record for keys already pressed having
        // arrived before the copy is taken.
        input.wait_raw_idle();
        std::lock_guard lock(mutex);
        return records;
    }

    SimInput input;
    std::promise<bool> registered;
    std::mutex mutex;
    std::vector<RawKeyRecord> records;
    std::vector<std::thread::id> threads;
    std::jthread thread;
};

TEST_F(RawKeyboard, RecordsInOrderOnTheirOwnThreadWithKeyState) {
    start();
    // Blocks until the listener has reported its registration, so the key presses below come after
    // the listener is in place.
    ASSERT_TRUE(registered.get_future().get());
    input.press(0xA3);  // right Ctrl: raw input reports VK_CONTROL with E0
    input.press('K');
    // The key state answers both for the code pressed and for the code its record reports, but not
    // for 0xA2, which was never pressed.
    EXPECT_TRUE(input.key_down(0xA3));
    EXPECT_TRUE(input.key_down(0x11));
    EXPECT_FALSE(input.key_down(0xA2));
    input.release('K');
    input.release(0xA3);
    // Releasing 0xA3 clears the state under 0x11 as well.
    EXPECT_FALSE(input.key_down(0x11));
    auto r = got();
    // There are two presses and two releases, in the order made. r[2] is the release of 'K', with
    // only the break flag, and r[3] is the release of 0xA3, with both break and E0.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].vk, 0x11);
    EXPECT_EQ(r[0].flags, kRawKeyE0);
    EXPECT_EQ(r[1].vk, 'K');
    EXPECT_EQ(r[2].flags, kRawKeyBreak);
    EXPECT_EQ(r[3].flags, kRawKeyBreak | kRawKeyE0);
    EXPECT_FALSE(r[1].injected);
    // Records arrive on the listener thread, not on the thread that pressed the keys.
    EXPECT_NE(threads[0], std::this_thread::get_id());

    // A lost key-up: the state changes, no record arrives.
    input.press(0x5B);
    // The state is cleared without a record, so only the press adds one: 4 + 1 = 5.
    input.set_key_state(0x5B, false);
    EXPECT_FALSE(input.key_down(0x5B));
    EXPECT_EQ(got().size(), 5u);
}

TEST_F(RawKeyboard, SynthesizedInputIsRecordedAndComesBackInjected) {
    start();
    ASSERT_TRUE(registered.get_future().get());
    std::vector<KeyInput> seen;
    // The listener is called once for each synthesized event.
    input.set_synth_listener([&](const KeyInput& k) { seen.push_back(k); });
    const KeyInput paste[] = {{0x11, 0, 0}, {'V', 0, 0}, {'V', 0, kKeyEventKeyUp}, {0x11, 0, kKeyEventKeyUp}};
    // send_input returns how many events were accepted, here all four.
    EXPECT_EQ(input.send_input(paste), 4u);
    auto r = got();
    ASSERT_EQ(r.size(), 4u);
    // Synthesized events come back marked injected, unlike the pressed keys in the first test.
    EXPECT_TRUE(r[0].injected && r[3].injected);
    EXPECT_EQ(r[2].flags, kRawKeyBreak);
    EXPECT_EQ(seen.size(), 4u);

    // A refusal part way: only the accepted events happen.
    input.set_send_limit(1);
    // With a limit of one, only the first event (0x11 down) is accepted, so that key stays held.
    EXPECT_EQ(input.send_input(paste), 1u);
    EXPECT_TRUE(input.key_down(0x11));
    // Each send_input call counts as one batch, the partly refused one included: 2.
    EXPECT_EQ(input.sent_batches().size(), 2u);
}

TEST_F(RawKeyboard, RefusedRegistrationReportsFalseAndEnds) {
    input.set_raw_registration(false);
    start();
    // With registration refused, the listener reports false and run_raw_keyboard returns on its
    // own, so join needs no stop.
    EXPECT_FALSE(registered.get_future().get());
    thread.join();
    EXPECT_FALSE(input.raw_running());
}

// A chord is refused while it is held by another id, taken elsewhere, or claimed as the program's
// own shortcut. Adding kModNoRepeat does not make it a different chord.
TEST(HotKeyRegistry, TakenChordsOwnShortcutsAndThreads) {
    SimInput input;
    EXPECT_TRUE(input.register_hot_key(1, kModControl | kModNoRepeat, 'K'));
    // The same chord under another id is refused while held.
    EXPECT_FALSE(input.register_hot_key(2, kModControl, 'K'));
    EXPECT_TRUE(input.unregister_hot_key(1));
    // An id can be unregistered only once.
    EXPECT_FALSE(input.unregister_hot_key(1));

    input.take_chord_elsewhere(kModAlt | kModShift, 'V');
    EXPECT_FALSE(input.register_hot_key(3, kModAlt | kModShift | kModNoRepeat, 'V'));
    input.free_chord_elsewhere(kModAlt | kModShift, 'V');
    EXPECT_TRUE(input.register_hot_key(3, kModAlt | kModShift, 'V'));
    input.unregister_hot_key(3);

    ASSERT_TRUE(input.claim_own_shortcut(kModControl | kModAlt, ' '));
    EXPECT_FALSE(input.claim_own_shortcut(kModControl | kModAlt, ' '));
    EXPECT_FALSE(input.register_hot_key(4, kModControl | kModAlt, ' '));
    input.release_own_shortcut(kModControl | kModAlt, ' ');
    EXPECT_TRUE(input.register_hot_key(4, kModControl | kModAlt, ' '));

    // Registrations belong to the calling thread: another thread cannot unregister them.
    bool other = true;
    std::thread([&] { other = input.unregister_hot_key(4); }).join();
    EXPECT_FALSE(other);
    // The count covers the six register_hot_key calls above, accepted or refused; the
    // claim_own_shortcut calls are not counted.
    EXPECT_EQ(input.probe_count(), 6u);
}

}  // namespace
}  // namespace vexo::platform::sim
