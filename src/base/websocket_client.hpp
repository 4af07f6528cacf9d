#pragma once
// The WebSocket client over one transport: the connection object, a template over the Beast
// stream. The library's big operations on a stream (the handshakes, a message read, a message
// write and the close) are each compiled in a different file, so that they compile in parallel:
// the client's members are defined in two headers by what they do on the stream (reading,
// writing), and each transport instantiates each group in a file of its own
// (websocket_<transport>_read.cpp, websocket_<transport>_write.cpp); connecting is in
// websocket_<transport>.cpp, the handshakes in websocket_<transport>_handshake.cpp. This header
// declares the members only; a file that uses one links it from the file that instantiates it.
#include "base/websocket_dial.hpp"

#include "base/gcc12_coroutines.hpp"

#include <deque>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace vexo::websocket_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr std::size_t kMaxMessage = 8 * 1024 * 1024;
constexpr std::size_t kQueueLimit = 256;

// The two transports.
using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Cancels what is pending before closing: Windows ends pending transfers when a socket closes,
// but Wine keeps a pending send alive after the close, and its completion never arrives.
template <class WS>
void close_lowest(WS& ws) {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.cancel(ignored);
    socket.close(ignored);
}

template <class WS>
class Client : public WsClient, public std::enable_shared_from_this<Client<WS>> {
public:
    template <class... Args>
    explicit Client(asio::any_io_executor ex, Args&&... args)
        : ws(std::forward<Args>(args)...), executor(ex), arrived(ex), space(ex), write_watch(ex) {}

    WS ws;
    asio::any_io_executor executor;
    // The reader's queue; every coroutine of a client runs on one executor without parallelism,
    // so the queue needs no lock. The timers serve as wake-ups.
    std::deque<WsEvent> queue;
    asio::steady_timer arrived;
    asio::steady_timer space;
    bool reader_done = false;
    bool down = false;
    bool woken = false;
    // One write deadline per socket: a send only sets `write_until`, and the watch wakes at a
    // deadline (at most once per bound while sends keep coming) to see whether a write is still
    // running past its own. The watch sleeps while no write runs.
    asio::steady_timer write_watch;
    std::optional<asio::steady_timer::time_point> write_until;  // while a write runs
    bool watching = false;
    bool write_timed_out = false;

    // websocket_client_read.hpp
    void start_reader();
    asio::awaitable<void> read_loop();
    std::optional<WsEvent> queued_event() override;
    asio::awaitable<std::optional<WsEvent>> next_event_until(std::chrono::steady_clock::time_point deadline) override;
    void wake() override;
    void drop() override;

    // websocket_client_write.hpp
    void watch_writes(asio::steady_timer::time_point at);
    asio::awaitable<Result<void>> send(bool binary, asio::const_buffer data, std::chrono::milliseconds bound);
    asio::awaitable<Result<void>> send_binary(std::span<const std::uint8_t> bytes, std::chrono::milliseconds bound) override;
    asio::awaitable<Result<void>> send_text(std::string_view text, std::chrono::milliseconds bound) override;
    void close_now() override;
};

// The handshakes on a connected stream, each transport's in a file of its own
// (websocket_plain_handshake.cpp, websocket_tls_handshake.cpp). The TLS handshake expects the
// server name and its verification already set.
asio::awaitable<error_code> tls_handshake(beast::ssl_stream<beast::tcp_stream>& stream);
asio::awaitable<error_code> ws_handshake(PlainStream& ws, const std::string& host_header, const std::string& target);
asio::awaitable<error_code> ws_handshake(TlsStream& ws, const std::string& host_header, const std::string& target);

// Resolves, connects, shakes hands (TLS first on a TLS stream) and starts the reader, all within
// the deadline (websocket_client_connect.hpp).
template <class WS>
asio::awaitable<ConnectResult> dial(std::shared_ptr<Client<WS>> client, Dial where);

}  // namespace vexo::websocket_detail
