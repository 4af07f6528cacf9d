#pragma once
// The program's one hotkey service: installed by the set-up step, reached here by the parts that
// need it (the command router, the tray's key caps, the pill's notices, the pipeline).
#include <memory>

#include "hotkeys/service.hpp"

namespace vexo::hotkeys {

// Accepts the first service and refuses later ones (answers false).
bool install_hotkeys(std::shared_ptr<Hotkeys> service);
// The installed service; null before set-up installed it.
Hotkeys* hotkeys_service();

}  // namespace vexo::hotkeys
