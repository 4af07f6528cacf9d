// Placeholder until the finish of a hold lands: the hold's capture ends and its words are dropped.
#include "base/log.hpp"
#include "dictation/flags.hpp"
#include "dictation/hold.hpp"

namespace vexo {

void spawn_finish(Hold hold, bool, std::uint64_t held_ms) {
    log_line("dictation", "finish is not joined yet; a hold of " + std::to_string(held_ms) + " ms is dropped");
    hold.stop.send();
    words_pending = false;
}

}  // namespace vexo
