// The speech socket's writer: messages, the close frame and the drop.
#include "devservice/speech_socket_impl.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

namespace vexo::devservice::speech_detail {

asio::awaitable<void> write_speech(std::shared_ptr<SpeechStream> ws, std::shared_ptr<OutChannel> out,
                                   std::shared_ptr<bool> alive) {
    for (;;) {
        error_code ec;
        Out o = co_await out->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !*alive) co_return;
        if (o.kind == Out::Kind::Text) {
            ws->text(true);
            co_await ws->async_write(asio::buffer(o.text), asio::redirect_error(asio::use_awaitable, ec));
        } else if (o.kind == Out::Kind::Close) {
            co_await ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(o.code), o.reason),
                                    asio::redirect_error(asio::use_awaitable, ec));
            co_return;
        } else {
            // A drop is the server's end of the stream without a close frame.
            beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
        if (ec) co_return;
    }
}

}  // namespace vexo::devservice::speech_detail
