/*
 * Runs the self-test's two roads one after the other over one shared clip and builds the JSON
 * verdict. run_self_test_at reads the WAV into mono 16 kHz samples, plays them through
 * dictate_live into a fresh set of live sessions, then sends them cut to speech through
 * dictate_upload. Each road answers its own part, and self_test_verdict joins them with an overall
 * ok that holds only when both parts say ok. keys_in_byte_order sorts every object's keys
 * recursively, and self_test blocks the calling thread on the task until it ends.
 */
#include "app/self_test_run.hpp"

#include <algorithm>

#include "app/self_test_clip.hpp"
#include "base/files.hpp"
#include "base/unicode.hpp"
#include "dictation/capture.hpp"
#include "dictation/finish.hpp"
#include "dictation/live_session.hpp"
#include "shared/helpers.hpp"

namespace vexo {
namespace {

using SelfTestTime = std::chrono::steady_clock;

std::uint64_t ms_between(SelfTestTime::time_point from, SelfTestTime::time_point to) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Whitespace-only text counts as no text, so a road that produced only blanks is not ok.
bool has_text(std::string_view text) { return !trim(text).empty(); }

// The live road: the clip plays into a session as a held key would feed it, then the words are
// awaited as after the release.
Task<Json> dictate_live(std::shared_ptr<const std::vector<std::int16_t>> clip, const std::string& api,
                        std::shared_ptr<LiveSessions> sessions) {
    const auto started = SelfTestTime::now();
    // Opened as a hold opens one when nothing is parked, but without parking a spare after it:
    // the self-test dictates once, and a spare would be a second socket that nobody uses.
    LiveSessionPtr session = sessions->open_live_session(api, kDesktopDictation);
    // A session refused for the service's minute is already closed: it gets nothing to play.
    if (!session->closed.load()) session->attach(paced_clip_source(clip, started), discard_text_sink);

    // The release comes 60 ms after the clip's own length. For example, 48000 samples are 3000 ms,
    // so the loop wakes every 20 ms until 3060 ms have passed since the start. The paced source
    // has all of the clip due by 3000 ms.
    const auto release_after = std::chrono::milliseconds(clip_ms(clip->size()) + 60);
    while (SelfTestTime::now() - started < release_after) co_await sleep_for(std::chrono::milliseconds(20));
    const auto released = SelfTestTime::now();

    // The program's own waits: the self-test times the road a hold takes.
    const FinishTimings timings;
    auto live_wait = await_live_words(released, session, timings);
    auto words = co_await std::move(live_wait);
    Json live;
    // A failed live wait reports only its reason, and the polish wait is skipped.
    if (!words) {
        live = live_verdict(words.error());
    } else {
        const auto settled_ms = ms_between(released, SelfTestTime::now());
        // A session whose polish began early gets timings.polish_bound_early instead of
        // timings.polish_bound.
        const auto bound = polish_began_early(*session) ? timings.polish_bound_early : timings.polish_bound;
        auto polish_wait = await_polish(*words, bound, session, timings.polish_poll);
        auto polish = co_await std::move(polish_wait);
        // done_ms and settled_ms are both measured from the same release, and done_ms is read
        // later, so it is never less than settled_ms.
        live = live_verdict(LiveHeard{ms_between(released, SelfTestTime::now()), *words, polish.label, settled_ms,
                                      polish.text});
    }
    // Reached on both branches, so the session is thrown away before either verdict is returned.
    throw_away_live_session(session);
    co_return live;
}

Task<Json> dictate_upload(std::shared_ptr<const std::vector<std::int16_t>> clip, const std::string& api) {
    auto cut = trim_to_speech(*clip);
    // Timing starts after the cut to speech, so only the upload itself is counted; the duration
    // sent is that of the cut samples.
    const auto started = SelfTestTime::now();
    auto upload = upload_clip(wav_bytes(cut), api, kDesktopDictation, clip_ms(cut.size()));
    auto outcome = co_await std::move(upload);
    co_return upload_verdict(outcome, ms_between(started, SelfTestTime::now()));
}

}  // namespace

Json keys_in_byte_order(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(keys_in_byte_order(item));
        return out;
    }
    // Arrays keep their order with each item sorted within, and scalars come back unchanged.
    if (!value.is_object()) return value;
    std::vector<std::string> keys;
    for (const auto& [key, _] : value.items()) keys.push_back(key);
    // std::string ordering compares characters as unsigned bytes, so "Z" sorts before "a".
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& key : keys) out[key] = keys_in_byte_order(value.at(key));
    return out;
}

Json live_verdict(const LiveHeard& heard) {
    return Json{{"doneMs", heard.done_ms},   {"heard", heard.heard},           {"ok", has_text(heard.would_type)},
                {"polish", heard.polish},    {"settledMs", heard.settled_ms}, {"wouldType", heard.would_type}};
}

Json live_verdict(const std::string& why_not) { return Json{{"ok", false}, {"why", why_not}}; }

Json upload_verdict(const UploadOutcome& outcome, std::uint64_t ms) {
    // A notice outcome reports only its code, with no time or text.
    if (const auto* notice = std::get_if<NoticeKind>(&outcome)) return Json{{"failure", notice_code(*notice)}, {"ok", false}};
    const auto& words = std::get<UploadText>(outcome);
    return Json{{"model", words.model}, {"ms", ms}, {"ok", has_text(words.text)}, {"text", words.text}};
}

Json self_test_verdict(std::string api, std::string app, std::uint64_t clip_ms, Json live, Json upload) {
    // A part without an ok key counts as not ok.
    const bool ok = live.value("ok", false) && upload.value("ok", false);
    return keys_in_byte_order(Json{{"api", std::move(api)},
                                   {"app", std::move(app)},
                                   {"clipMs", clip_ms},
                                   {"live", std::move(live)},
                                   {"ok", ok},
                                   {"upload", std::move(upload)}});
}

Json clip_error_verdict() { return Json{{"error", kClipNotPcm16}, {"ok", false}}; }

Task<Json> run_self_test(std::string clip_path, std::string app) {
    return run_self_test_at(api_origin(), std::move(clip_path), std::move(app));
}

Task<Json> run_self_test_at(std::string api, std::string clip_path, std::string app, LivePorts live_ports) {
    auto samples = read_wav_clip_file(clip_path);
    // Every reader error, whatever its text, becomes the same kClipNotPcm16 verdict.
    if (!samples) co_return clip_error_verdict();
    // Both roads hold this one const buffer.
    auto clip = std::make_shared<const std::vector<std::int16_t>>(std::move(*samples));

    // The self-test's own live sessions, as a pipeline would have them.
    auto live_road = dictate_live(clip, api, LiveSessions::create(std::move(live_ports)));
    Json live = co_await std::move(live_road);
    // The upload starts only after the live road has returned, so the two never overlap.
    auto upload_road = dictate_upload(clip, api);
    Json upload = co_await std::move(upload_road);
    // clipMs is the whole clip's length, not the speech-cut length the upload used.
    co_return self_test_verdict(api, std::move(app), clip_ms(clip->size()), std::move(live), std::move(upload));
}

Json self_test(const std::string& clip_path, const std::string& app) { return block_on(run_self_test(clip_path, app)); }

}  // namespace vexo
