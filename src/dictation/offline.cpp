// Placeholder until the offline queue lands: nothing is saved.
#include "dictation/offline.hpp"

namespace vexo {

void set_online(bool on) { online = on; }

std::optional<PendingStore> pending_store() { return std::nullopt; }

std::optional<Pending> save_clip(const PendingStore&, const std::vector<std::uint8_t>&, std::uint64_t,
                                 std::optional<TargetWindow>, std::uint64_t) {
    return std::nullopt;
}

std::uint64_t count_saved_clips() { return 0; }

}  // namespace vexo
