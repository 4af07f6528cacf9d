/*
 * Parses the URL, accepts only ws and wss, and derives the resolve host, port, Host header and
 * request target before handing them to the transport's dial.
 */
#include "base/websocket.hpp"

#include "base/gcc12_coroutines.hpp"

#include <utility>

#include "base/url.hpp"
#include "base/websocket_dial.hpp"

namespace vexo {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::shared_ptr<WsClient>, WsConnectError>> WsClient::connect(
    std::string url_text, std::string authorization, std::chrono::milliseconds deadline) {
    using Out = std::expected<std::shared_ptr<WsClient>, WsConnectError>;
    auto url = parse_url(url_text);
    if (!url) co_return Out(std::unexpect, WsConnectError{false, url.error()});
    const bool tls = url->scheme == "wss";
    if (!tls && url->scheme != "ws") co_return Out(std::unexpect, WsConnectError{false, "unsupported URL scheme " + url->scheme});
    // effective_port already gives 80 or 443 for these schemes; value_or only keeps the type
    // plain.
    const auto port = effective_port(*url).value_or(tls ? 443 : 80);
    std::string host = url->host;
    // An IPv6 literal is resolved without its brackets, while the Host header keeps them.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string host_header = url->host + (url->port ? ":" + std::to_string(*url->port) : "");
    std::string target = url->path.empty() ? "/" : url->path;
    if (url->query) target += "?" + *url->query;

    websocket_detail::Dial where{std::move(host), port, std::move(host_header), std::move(target),
                                 std::move(authorization), deadline};
    if (tls) co_return co_await websocket_detail::dial_tls(std::move(where));
    co_return co_await websocket_detail::dial_plain(std::move(where));
}

}  // namespace vexo
