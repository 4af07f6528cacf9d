// The speech socket's session: the client's frames read and recorded, and answered from the
// script (ready, words, polish, refusals, the close or the drop).
#include "devservice/speech_socket_impl.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/json.hpp"

namespace vexo::devservice::speech_detail {
namespace {

// Joins with single spaces and skips empty parts: {"a", "", "b"} gives "a b".
std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (p.empty()) continue;
        if (!out.empty()) out += ' ';
        out += p;
    }
    return out;
}

// code_json is pasted in as raw JSON, while the message is escaped through Json: type "x",
// code_json "42" and message "hi" give {"type":"x","code":42,"message":"hi"}.
std::string refusal_json(const SpeechRefusal& r) {
    std::string out = R"({"type":")" + r.type + "\"";
    if (r.code_json) out += ",\"code\":" + *r.code_json;
    if (r.message) out += ",\"message\":" + Json(*r.message).dump();
    return out + "}";
}

}  // namespace

asio::awaitable<void> speech_session(std::shared_ptr<SpeechState> state, std::size_t index, SpeechScript script,
                                     std::shared_ptr<SpeechStream> ws) {
    auto io = co_await asio::this_coro::executor;
    error_code ec;
    // try_send does not wait: when all 1024 slots are full or the channel is closed, the message
    // is not queued and the send's result is ignored.
    auto out = std::make_shared<OutChannel>(io, 1024);
    // Cleared at the very end, so the writer and every timer coroutine stop sending once the
    // session is over.
    auto alive = std::make_shared<bool>(true);
    // One writer, so messages from the reader and the timers never interleave.
    asio::co_spawn(io, write_speech(ws, out, alive), asio::detached);
    auto send = [out](Out o) { out->try_send(error_code{}, std::move(o)); };
    auto text = [send](std::string t) { send(Out{Out::Kind::Text, std::move(t), 0, {}}); };

    // A refusal at open always follows the ready message; with no ready scheduled, only the
    // refusal is sent.
    if (script.ready_after_ms == 0) {
        // Ready at once is ready before anything else: a timer of no time would race the reader
        // below, and a busy machine (or Windows' completion order) let words go out first.
        text(R"({"type":"vexo.ready","model":")" + script.model + R"(","ms":0})");
        if (script.refuse_at_open) text(refusal_json(*script.refuse_at_open));
    } else if (script.ready_after_ms) {
        asio::co_spawn(
            io,
            [io, out, text, script, alive]() -> asio::awaitable<void> {
                // The timer coroutine holds copies of the script and of text, so it outlives
                // nothing it needs; it checks alive after the wait before sending.
                asio::steady_timer t(io, std::chrono::milliseconds(*script.ready_after_ms));
                error_code ec;
                co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (!*alive) co_return;
                // ms reports the scripted delay itself, e.g. 250 for ready_after_ms 250.
                text(R"({"type":"vexo.ready","model":")" + script.model + R"(","ms":)" +
                     std::to_string(*script.ready_after_ms) + "}");
                if (script.refuse_at_open) text(refusal_json(*script.refuse_at_open));
            },
            asio::detached);
    } else if (script.refuse_at_open) {
        text(refusal_json(*script.refuse_at_open));
    }

    // finals holds the words made final so far; committed is audio_bytes at the last commit,
    // reported in every words message.
    std::vector<std::string> finals;
    std::size_t committed = 0, audio_bytes = 0, binary_frames = 0;
    bool ended = false;
    bool dropped = false;
    // Every final word becomes a final segment, plus an optional trailing non-final one for the
    // interim.
    auto segments = [&](std::optional<std::string> interim) {
        Json segs = Json::array();
        for (const auto& f : finals) segs.push_back(Json{{"text", f}, {"final", true}});
        if (interim) segs.push_back(Json{{"text", *interim}, {"final", false}});
        return segs;
    };

    beast::flat_buffer in;
    for (;;) {
        co_await ws->async_read(in, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // Only a close frame from the client marks closed_by_client; any other read error just
            // ends the loop.
            if (ec == websocket::error::closed) state->record(index, [](SpeechConnection& c) { c.closed_by_client = true; });
            break;
        }
        // The buffer is emptied after copying, so the next read starts on an empty buffer.
        std::string data = beast::buffers_to_string(in.data());
        in.consume(in.size());
        bool binary = !ws->got_text();
        // Every frame is recorded before the script acts on it, including the one that triggers a
        // drop or close.
        state->record(index, [&](SpeechConnection& c) {
            c.frames.push_back({binary, data});
            if (binary) c.audio_bytes += data.size();
        });
        if (binary) {
            audio_bytes += data.size();
            ++binary_frames;
            // The checks run in order and the first match wins: with drop_after_frames and
            // close_after_frames both 3, the third binary frame drops. Once the refuse count is
            // reached, each later binary frame gets a refusal and no words.
            if (script.drop_after_frames && binary_frames >= *script.drop_after_frames) {
                send(Out{Out::Kind::Drop, {}, 0, {}});
                dropped = true;
                break;
            }
            if (script.close_after_frames && binary_frames >= *script.close_after_frames) {
                send(Out{Out::Kind::Close, {}, script.close_code, script.close_reason});
                break;
            }
            if (script.refuse_after_frames && binary_frames >= *script.refuse_after_frames) {
                text(refusal_json(script.refusal));
                continue;
            }
            // Only while finals is empty: the first binary frame makes the first word final at
            // once, with committedBytes at that frame's running total.
            if (script.final_at_once && !ended && finals.empty() && !script.words.empty()) {
                finals.push_back(script.words.front());
                committed = audio_bytes;
                text(json_compact(Json{{"type", "vexo.words"}, {"final", false}, {"text", join(finals)},
                                       {"segments", segments(std::nullopt)}, {"committedBytes", committed}}));
                continue;
            }
            // The interim is the next word not yet final, whole under only_interim, else its part
            // before the first space ("hello world" gives "hello"); once every word is final, only
            // the finals are resent.
            if (script.interim && !ended) {
                std::optional<std::string> interim;
                if (finals.size() < script.words.size()) {
                    const auto& next = script.words[finals.size()];
                    interim = script.only_interim ? next : next.substr(0, next.find(' '));
                }
                std::vector<std::string> all = finals;
                if (interim) all.push_back(*interim);
                text(json_compact(Json{{"type", "vexo.words"}, {"final", false}, {"text", join(all)},
                                       {"segments", segments(interim)}, {"committedBytes", committed}}));
            }
            continue;
        }
        // A message that is not JSON, or has no string type, gets type "" and matches no branch
        // below.
        auto msg = parse_json(data);
        std::string type = msg && msg->is_object() && msg->contains("type") && (*msg)["type"].is_string()
                               ? (*msg)["type"].get<std::string>()
                               : "";
        if (type == "vexo.ping") {
            state->record(index, [](SpeechConnection& c) { ++c.pings; });
        } else if (type == "vexo.commit") {
            state->record(index, [&](SpeechConnection& c) { c.commits.push_back(audio_bytes); });
            if (!script.only_interim && finals.size() < script.words.size()) {
                finals.push_back(script.words[finals.size()]);
                committed = audio_bytes;
                text(json_compact(Json{{"type", "vexo.words"}, {"final", false}, {"text", join(finals)},
                                       {"segments", segments(std::nullopt)}, {"committedBytes", committed}}));
                // The polished index is the position of the word just made final.
                if (script.segment_polish)
                    text(json_compact(Json{{"type", "vexo.polished"}, {"index", finals.size() - 1},
                                           {"text", finals.back() + " (polished)"}}));
            }
        } else if (type == "vexo.end") {
            // Once ended, binary frames bring no more interim or first-final messages.
            ended = true;
            state->record(index, [](SpeechConnection& c) { c.end_received = true; });
            // The chatter sends "still talking 0", "still talking 1", … every 100 ms until alive
            // is cleared, while the loop keeps reading.
            if (script.chatter_after_end) {
                asio::co_spawn(
                    io,
                    [io, text, alive]() -> asio::awaitable<void> {
                        asio::steady_timer t(io);
                        for (int i = 0; *alive; ++i) {
                            t.expires_after(std::chrono::milliseconds(100));
                            error_code e;
                            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, e));
                            if (!*alive) co_return;
                            text(R"({"type":"vexo.words","final":false,"text":"still talking )" + std::to_string(i) +
                                 "\"}");
                        }
                    },
                    asio::detached);
            }
            if (script.ignore_end || script.chatter_after_end) continue;
            if (script.drop_after_end) {
                send(Out{Out::Kind::Drop, {}, 0, {}});
                dropped = true;
                break;
            }
            // All remaining script words become final; final_text, when scripted, replaces the
            // joined text, and committedBytes counts all audio received.
            std::vector<std::string> all = finals;
            for (std::size_t i = finals.size(); i < script.words.size(); ++i) all.push_back(script.words[i]);
            finals = all;
            bool polish = script.polish != SpeechScript::Polish::None;
            text(json_compact(Json{{"type", "vexo.words"}, {"final", true},
                                   {"text", script.final_text.value_or(join(all))},
                                   {"segments", segments(std::nullopt)}, {"committedBytes", audio_bytes},
                                   {"polish", polish}, {"polishEarly", script.polish_early}}));
            if (polish) {
                // Changed carries the polished text; NotKept adds kept false; either way the
                // message reports one call and 120 ms.
                bool changed = script.polish == SpeechScript::Polish::Changed;
                Json p{{"type", "vexo.polished"}, {"whole", true}, {"changed", changed}, {"ms", 120},
                       {"early", script.polish_early}, {"calls", 1}};
                if (changed) p["text"] = script.polished_text;
                if (script.polish == SpeechScript::Polish::NotKept) p["kept"] = false;
                text(json_compact(p));
            }
            // The close carries the scripted code and no reason; without one the end is a drop.
            // The loop then keeps reading until the read fails.
            if (script.close_after_end) send(Out{Out::Kind::Close, {}, *script.close_after_end, {}});
            else send(Out{Out::Kind::Drop, {}, 0, {}});
        }
    }
    if (dropped) {
        // What the client sends until it sees the drop is read and thrown away: closing with
        // unread bytes would turn the drop into a reset, depending on the client's timing.
        std::array<char, 4096> sink;
        auto& raw = beast::get_lowest_layer(*ws).socket();
        do {
            // Reads until the socket reports an error, such as the client's end of stream.
            co_await raw.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        } while (!ec);
    }
    // Let queued messages (a close, a drop) go out before the writer ends.
    asio::steady_timer linger(io, std::chrono::milliseconds(200));
    co_await linger.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    *alive = false;
    // Closing the channel ends the writer's pending receive with an error, so it returns even with
    // nothing queued.
    out->close();
    beast::get_lowest_layer(*ws).socket().close(ec);
}

}  // namespace vexo::devservice::speech_detail
