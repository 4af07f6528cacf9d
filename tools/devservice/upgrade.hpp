#pragma once
// What an upgrade route receives: the connection right after the upgrade request was read, with
// nothing written to it yet. A WebSocket route typically does
//     boost::beast::websocket::stream<boost::beast::tcp_stream> ws(std::move(up.stream));
//     co_await ws.async_accept(up.request, boost::asio::use_awaitable);
// The route runs on the service's thread; stopping the service destroys it at its next wait.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "devservice/devservice.hpp"

namespace vexo::devservice {

struct Upgrade {
    boost::beast::tcp_stream stream;
    boost::beast::http::request<boost::beast::http::string_body> request;
    boost::beast::flat_buffer buffer;  // bytes that arrived after the request, if any
    Request recorded;                  // the same request as it appears in the record
};

}  // namespace vexo::devservice
