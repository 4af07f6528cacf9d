#pragma once
// The keyboard of a Windows desktop:
// - raw keyboard: a message-only window registered for every keyboard's raw input (even while the
//   program is in the background), on the thread that runs it; a record without a device behind
//   it is an injected one;
// - key state: GetAsyncKeyState;
// - synthesis: SendInput, one batch per call (Unicode units with KEYEVENTF_UNICODE);
// - hot-key probe: RegisterHotKey on the calling thread, which refuses a chord any program holds,
//   this one included (ERROR_HOTKEY_ALREADY_REGISTERED).
#include <atomic>
#include <mutex>

#include "platform/input.hpp"

namespace vexo::platform::windows_desktop {

class WindowsInput final : public Input {
public:
    void run_raw_keyboard(const RawKeyHandler& on_record, const std::function<void(bool)>& registered) override;
    void stop_raw_keyboard() override;
    bool key_down(std::uint16_t vk) override;
    unsigned send_input(std::span<const KeyInput> events) override;
    bool register_hot_key(int id, std::uint32_t modifiers, std::uint16_t vk) override;
    bool unregister_hot_key(int id) override;

private:
    std::mutex lock_;
    std::uint32_t loop_thread_ = 0;  // the thread running the raw keyboard, 0 when none
    bool stop_asked_ = false;        // a stop that came before the loop began, or while it runs
};

}  // namespace vexo::platform::windows_desktop
