#pragma once
// A WebSocket client over TCP or TLS (Beast). The handshake is the library's standard one with
// exactly one added header, `authorization`; no User-Agent or other header is added. Incoming
// messages are read by one reader coroutine per socket into a bounded queue, so a caller can wait
// for the next message or a deadline without ever cancelling a read mid-message, and without
// losing a message that arrives just as the deadline passes.
// Asio types appear here: include this header only from the few files that run sockets.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace vexo {

struct WsEvent {
    enum class Kind { Text, Binary, Close, Eof, Error };
    Kind kind = Kind::Eof;
    std::string data;            // Text, Binary: the payload; Error: the client's error text
    std::uint16_t code = 1005;   // Close: the status code (1005 when the frame carries none)
    std::string reason;          // Close
};

struct WsConnectError {
    bool timed_out = false;
    std::string text;
};

class WsClient {
public:
    virtual ~WsClient() = default;

    // Connects to a ws:// or wss:// URL within `deadline` (resolve, TCP, TLS, handshake). The
    // client runs on the calling coroutine's executor, which must not run it on two threads at
    // once (use a strand or a one-thread context).
    static boost::asio::awaitable<std::expected<std::shared_ptr<WsClient>, WsConnectError>> connect(
        std::string url, std::string authorization, std::chrono::milliseconds deadline);

    // Each write is bounded: one not done in `bound` drops the connection and fails.
    virtual boost::asio::awaitable<Result<void>> send_binary(std::span<const std::uint8_t> bytes,
                                                              std::chrono::milliseconds bound) = 0;
    virtual boost::asio::awaitable<Result<void>> send_text(std::string_view text, std::chrono::milliseconds bound) = 0;
    // The next event from the reader, or none once `deadline` has passed (a passed deadline wins
    // over queued events, so a caller's timers are never starved). After Close, Eof or Error no
    // more events come.
    virtual boost::asio::awaitable<std::optional<WsEvent>> next_event_until(
        std::chrono::steady_clock::time_point deadline) = 0;
    // Makes the pending `next_event_until`, or the next one, answer none at once as if its
    // deadline had passed. Safe from any thread.
    virtual void wake() = 0;
    // An event the reader has already queued, without waiting.
    virtual std::optional<WsEvent> queued_event() = 0;
    // Sends a close frame without a status code and returns at once; the connection goes down
    // in the background within a short time.
    virtual void close_now() = 0;
    // Drops the connection at once.
    virtual void drop() = 0;
};

}  // namespace vexo
