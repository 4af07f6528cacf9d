/*
 * Loads and saves the person's word settings through the service and falls back to local JSON
 * copies when the service cannot be reached. A read that cannot reach the service returns the
 * queued change if there is one, otherwise the cached copy. A save that cannot reach the service
 * writes the settings to both files and returns them as if they were saved.
 * `send_queued_word_settings` later sends the queued file and deletes it only after the service
 * accepts it. A rejected request or an unreadable answer is reported as an error and never falls
 * back.
 */
#include "base/gcc12_coroutines.hpp"

#include "account/word_settings.hpp"

#include "account/token_refresh.hpp"
#include "base/files.hpp"
#include "shared/helpers.hpp"
#include "shared/http_client.hpp"
#include "shared/process_values.hpp"

namespace vexo {
namespace {

namespace fs = std::filesystem;

// The last word settings seen.
std::optional<fs::path> word_settings_cache_path() { return kept_path(platform::KeptFile::WordSettingsCache); }

// Compact JSON written whole in place; every error is ignored (the copy is only a convenience).
void write_json_quietly(const std::optional<fs::path>& path, const Json& value) {
    // With no path, meaning no local app folder, nothing is written.
    if (!path) return;
    std::error_code ignored;
    // The parent folder is created first so that the first write can succeed; a failure is ignored
    // here and again at the write.
    fs::create_directories(path->parent_path(), ignored);
    (void)write_whole(*path, json_compact(value));
}

// The service's `settings`, or null when the answer has none.
Json settings_of(const Json& body) {
    // A body that is not an object, or has no `settings` key, yields JSON null rather than an
    // error.
    if (body.is_object()) {
        auto it = body.find("settings");
        if (it != body.end()) return *it;
    }
    return Json(nullptr);
}

// Whether a failed token means the person has to sign in again, rather than that the service
// could not be reached to refresh it.
bool sign_in_needed(const SessionError& error) { return error.kind == SessionError::Kind::Ended; }

Result<Json> offline_copy() {
    // The queued change is tried before the cache, because it holds the newer local state. The
    // first file that reads as JSON wins.
    for (const auto& path : {settings_to_send_path(), word_settings_cache_path()}) {
        if (!path) continue;
        if (auto value = read_json_file(*path)) return *value;
    }
    return fail("You're offline, so these could not be loaded yet. They load when you're back.");
}

Json queue_words(const Json& settings) {
    // The same settings go to both files, so an offline read afterwards shows the change.
    write_json_quietly(settings_to_send_path(), settings);
    write_json_quietly(word_settings_cache_path(), settings);
    return settings;
}

}  // namespace

std::optional<fs::path> settings_to_send_path() { return kept_path(platform::KeptFile::WordSettingsToSend); }

Task<Result<Json>> settings_words(std::string api_origin) {
    auto token = co_await access_token_for_request(api_origin);
    if (!token) {
        // An expired token that could not be refreshed while offline still belongs to someone
        // signed in: show them their copy.
        if (!sign_in_needed(token.error())) co_return offline_copy();
        co_return fail("Sign in to see these settings.");
    }
    auto client = http_client();
    // A missing client and an unreachable service both fall back to the local copy. A service that
    // answers with an error or unreadable JSON does not.
    if (!client) co_return offline_copy();
    HttpRequest request;
    request.method = "GET";
    request.url = api_url(api_origin, "/api/v1/dictation/me");
    request.header("Authorization", "Bearer " + *token);
    request.timeout = timeouts::word_settings;
    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return offline_copy();
    if (!answer->success()) co_return fail("These settings could not be loaded just now.");
    auto body = answer->json();
    if (!body) co_return fail("These settings could not be read.");
    co_return settings_of(*body);
}

Task<Result<Json>> settings_words_set(std::string api_origin, Json settings) {
    auto token = co_await access_token_for_request(api_origin);
    if (!token) {
        // The change is queued only when the token failed for a reason other than the session
        // having ended.
        if (!sign_in_needed(token.error())) co_return queue_words(settings);
        co_return fail("Sign in to change these settings.");
    }
    auto client = http_client();
    if (!client) co_return queue_words(settings);
    HttpRequest request;
    request.method = "PUT";
    request.url = api_url(api_origin, "/api/v1/dictation/settings");
    request.header("Authorization", "Bearer " + *token);
    request.json(settings);
    request.timeout = timeouts::word_settings;
    auto answer = co_await client->send(std::move(request));
    // An unreachable service queues the change, but a rejection by the service is reported and
    // nothing is queued.
    if (!answer) co_return queue_words(settings);
    if (!answer->success()) co_return fail("The change was not saved just now.");
    auto body = answer->json();
    if (!body) co_return fail("The answer could not be read.");
    co_return settings_of(*body);
}

// ---------------------------------------------------------------------------------------------
// Outside pages and start at login

Task<void> send_queued_word_settings(std::string api_origin) {
    auto path = settings_to_send_path();
    std::optional<Json> settings = path ? read_json_file(*path) : std::nullopt;
    // With no path or no readable queued file there is nothing to send.
    if (!settings) co_return;
    auto token = co_await access_token_for_request(api_origin);
    auto client = http_client();
    // Without a token or a client, the function returns and leaves the file for the next attempt.
    if (!token || !client) co_return;
    HttpRequest request;
    request.method = "PUT";
    request.url = api_url(api_origin, "/api/v1/dictation/settings");
    request.header("Authorization", "Bearer " + *token);
    request.json(*settings);
    request.timeout = timeouts::word_settings;
    auto answer = co_await client->send(std::move(request));
    // The queue file is removed only after a successful answer. A failed send or a refusal keeps
    // it.
    if (answer && answer->success()) {
        std::error_code ignored;
        fs::remove(*path, ignored);
    }
}

}  // namespace vexo
