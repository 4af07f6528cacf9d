#pragma once
// The speech socket's connections, shared by the files that serve them. One connection is served
// in four files, each with its own of the library's big operations, so they compile in parallel:
// the opening (the answer to the upgrade request, speech_socket_open.cpp), the WebSocket accept
// (speech_socket_accept.cpp), the session (the client's frames read and answered from the script,
// speech_socket_session.cpp) and the writer (speech_socket_writer.cpp).
#include "devservice/speech_socket.hpp"

#include "base/gcc12_coroutines.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace vexo::devservice {

struct SpeechState {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<SpeechScript> scripts{SpeechScript{}};
    std::vector<SpeechConnection> records;

    SpeechScript script_for(std::size_t index) {
        std::lock_guard guard(lock);
        return scripts.empty() ? SpeechScript{} : scripts[std::min(index, scripts.size() - 1)];
    }

    template <class F>
    void record(std::size_t index, F&& f) {
        {
            std::lock_guard guard(lock);
            f(records[index]);
        }
        changed.notify_all();
    }
};

namespace speech_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using SpeechStream = websocket::stream<beast::tcp_stream>;

// What the session hands its writer.
struct Out {
    enum class Kind { Text, Close, Drop } kind = Kind::Text;
    std::string text;
    std::uint16_t code = 1000;
    std::string reason;
};
using OutChannel = asio::experimental::channel<void(error_code, Out)>;

// Records the connection and answers its upgrade request as its script says; after the accept
// the session takes over.
asio::awaitable<void> serve_speech(std::shared_ptr<SpeechState> state, beast::tcp_stream socket,
                                   http::request<http::string_body> req);

// Accepts the WebSocket upgrade request (speech_socket_accept.cpp).
asio::awaitable<error_code> accept_speech(SpeechStream& ws, const http::request<http::string_body>& req);

// Reads the client's frames on an accepted connection (number `index` in the record) and answers
// them from the script, until the client or the script ends the connection.
asio::awaitable<void> speech_session(std::shared_ptr<SpeechState> state, std::size_t index, SpeechScript script,
                                     std::shared_ptr<SpeechStream> ws);

// The connection's one writer: sends what the session queues, in order, until a close, a drop or
// the end of the channel.
asio::awaitable<void> write_speech(std::shared_ptr<SpeechStream> ws, std::shared_ptr<OutChannel> out,
                                   std::shared_ptr<bool> alive);

}  // namespace speech_detail
}  // namespace vexo::devservice
