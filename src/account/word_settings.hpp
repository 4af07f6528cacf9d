#pragma once
// The word settings the service keeps for the person (the settings page's `settings_words` and
// `settings_words_set`). While the service is out of reach a change waits in settings-to-send.json
// for the connection watcher to send, and the last settings seen stay in settings-cache.json, so
// the page still shows them.
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace vexo {

// The word settings the settings window could not send, kept for the next time the service is
// back; none without a local app folder.
std::optional<std::filesystem::path> settings_to_send_path();

// The word settings the service keeps; offline, the change still queued or the last copy seen.
Task<Result<Json>> settings_words(std::string api_origin);
// Sends the whole word settings; offline, queues them for the connection watcher to send.
Task<Result<Json>> settings_words_set(std::string api_origin, Json settings);

// The queued change, when there is one, sent to the service; the queue file goes once the service
// took it, and stays for the next time otherwise.
Task<void> send_queued_word_settings(std::string api_origin);

}  // namespace vexo
