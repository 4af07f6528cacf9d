#pragma once
// The program's hotkey engine once set-up has started it: the assembly makes the slot empty and
// hands it to the parts that reach the engine (the pipeline, the pill's notices, the tray's and the
// resting pill's key caps, the account's changed configuration, the page commands).
#include <memory>
#include <mutex>

#include "hotkeys/service.hpp"

namespace vexo::hotkeys {

class HotkeysSlot {
public:
    // Accepts the first service and refuses later ones (answers false): set-up starts one engine.
    bool install(std::shared_ptr<Hotkeys> service);
    // The installed service; null before set-up installed it and after `take`. A caller's share
    // keeps it through the call.
    std::shared_ptr<Hotkeys> service() const;
    // Takes the service out (the program's end); the slot gives none from then on.
    std::shared_ptr<Hotkeys> take();

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Hotkeys> service_;
};

}  // namespace vexo::hotkeys
