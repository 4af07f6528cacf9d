#pragma once
// The offline queue: clips whose upload found the service out of reach, kept sealed on disk until
// it comes back.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "account/sealed_bytes.hpp"
#include "dictation/delivery.hpp"

namespace vexo {

// Where saved clips live and the per-computer key that seals them.
struct PendingStore {
    std::filesystem::path folder;
    HistoryKey key;
};

// The record of one saved clip (its JSON keys are snake_case: at_ms, duration_ms).
struct Pending {
    std::string id;
    std::uint64_t at_ms = 0;
    std::uint64_t duration_ms = 0;
    std::string feature = "desktop_dictation";
    std::optional<TargetWindow> target;
    std::optional<std::string> held;
};

// False when the service was last found out of reach; written only through set_online.
inline std::atomic<bool> online{true};

// Records whether the service is reachable (and tells the tray when it changed).
void set_online(bool on);

std::optional<PendingStore> pending_store();

// Seals and saves one clip; none when it could not be saved whole. On success the caller signals
// the connection watcher.
std::optional<Pending> save_clip(const PendingStore& store, const std::vector<std::uint8_t>& wav,
                                 std::uint64_t duration_ms, std::optional<TargetWindow> target,
                                 std::uint64_t at_ms);

std::uint64_t count_saved_clips();

}  // namespace vexo
