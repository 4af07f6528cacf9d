#include "devservice/devservice.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <exception>
#include <sstream>

#include "base/log.hpp"
#include "base/url.hpp"
#include "devservice/routes.hpp"
#include "devservice/upgrade.hpp"

namespace vexo::devservice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using RouteKey = std::pair<std::string, std::string>;

}  // namespace

struct DevService::Impl {
    std::unique_ptr<asio::io_context> io;
    std::optional<tcp::acceptor> acceptor;
    std::unique_ptr<asio::ssl::context> tls;  // serving https when set
    std::thread thread;
    bool running = false;

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::map<RouteKey, Handler> routes;
    std::map<std::string, UpgradeHandler> upgrades;
    std::map<RouteKey, std::deque<Answer>> scripts;
    std::vector<Request> record;
    AnswerFilter filter;

    Answer filtered(const Request& request, Answer answer) {
        AnswerFilter f;
        {
            std::lock_guard lock(mutex);
            f = filter;
        }
        return f ? f(request, std::move(answer)) : answer;
    }

    // The scripted answer when one is queued, else the route's, else 404.
    Answer answer_for(const Request& request) {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            auto script = scripts.find({request.method, request.path});
            if (script != scripts.end() && !script->second.empty()) {
                Answer answer = std::move(script->second.front());
                script->second.pop_front();
                return answer;
            }
            auto route = routes.find({request.method, request.path});
            if (route == routes.end()) return Answer::json(404, Json{{"error", "not found"}});
            handler = route->second;
        }
        try {
            return handler(request);
        } catch (const std::exception& e) {
            log_line("devservice", std::string("handler failed: ") + e.what());
            return Answer::json(500, Json{{"error", "handler failed"}});
        }
    }

    void remember(const Request& request) {
        {
            std::lock_guard lock(mutex);
            record.push_back(request);
        }
        arrived.notify_all();
    }

    UpgradeHandler upgrade_for(const std::string& path) {
        std::lock_guard lock(mutex);
        auto it = upgrades.find(path);
        return it == upgrades.end() ? UpgradeHandler() : it->second;
    }

    Task<void> accept_loop();
    // Sends the headers, then the body as the answer says (slowly, cut short or stalled), and
    // closes the connection.
    template <typename Stream>
    Task<void> stream_answer(Stream& stream, bhttp::response<bhttp::string_body>& response, const Answer& answer);
    Task<void> serve(tcp::socket socket);
    // Answers requests on one connection until it closes; `tls_name` is the client's SNI name.
    template <typename Stream>
    Task<void> answer_requests(Stream& stream, beast::flat_buffer& buffer, const std::string& tls_name);
};

namespace {

Request to_record(const bhttp::request<bhttp::string_body>& message) {
    Request out;
    out.method = std::string(message.method_string());
    out.target = std::string(message.target());
    auto q = out.target.find('?');
    out.path = out.target.substr(0, q);
    if (q != std::string::npos) out.query = out.target.substr(q + 1);
    for (const auto& field : message) out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    out.body = message.body();
    return out;
}

}  // namespace

Task<void> DevService::Impl::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(tuple_awaitable);
        if (ec) {
            if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
            continue;
        }
        asio::co_spawn(*io, serve(std::move(socket)), asio::detached);
    }
}

Task<void> DevService::Impl::serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    if (!tls) {
        beast::tcp_stream stream(std::move(socket));
        const std::string no_name;
        co_await answer_requests(stream, buffer, no_name);
        co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
    auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
    if (handshake_ec) co_return;
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    const std::string name = sni ? sni : "";
    co_await answer_requests(stream, buffer, name);
}

template <typename Stream>
Task<void> DevService::Impl::answer_requests(Stream& stream, beast::flat_buffer& buffer, const std::string& tls_name) {
    auto& lowest = beast::get_lowest_layer(stream);
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(512 * 1024 * 1024);
        auto [read_ec, read] = co_await bhttp::async_read(stream, buffer, parser, tuple_awaitable);
        (void)read;
        if (read_ec) co_return;
        auto message = parser.release();
        Request request = to_record(message);
        request.tls_server_name = tls_name;
        remember(request);

        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            if (beast::websocket::is_upgrade(message)) {
                if (auto handler = upgrade_for(request.path)) {
                    Upgrade upgrade{std::move(stream), std::move(message), std::move(buffer), std::move(request)};
                    try {
                        co_await handler(upgrade);
                    } catch (const std::exception& e) {
                        log_line("devservice", std::string("upgrade route failed: ") + e.what());
                    }
                    co_return;
                }
            }
        }

        Answer answer = filtered(request, answer_for(request));
        if (answer.delay.count() > 0) {
            asio::steady_timer timer(lowest.get_executor(), answer.delay);
            co_await timer.async_wait(tuple_awaitable);
        }
        if (answer.drop) {
            boost::system::error_code ignored;
            lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
            lowest.socket().close(ignored);
            co_return;
        }

        bhttp::response<bhttp::string_body> response;
        response.version(message.version());
        response.result(answer.status);
        for (const auto& h : answer.headers) response.insert(h.name, h.value);
        response.body() = std::move(answer.body);
        response.keep_alive(message.keep_alive() && !answer.streamed());
        response.prepare_payload();
        if (answer.streamed()) {
            co_await stream_answer(stream, response, answer);
            co_return;
        }
        auto [write_ec, written] = co_await bhttp::async_write(stream, response, tuple_awaitable);
        (void)written;
        if (write_ec || !response.keep_alive()) {
            boost::system::error_code ignored;
            lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

template <typename Stream>
Task<void> DevService::Impl::stream_answer(Stream& stream, bhttp::response<bhttp::string_body>& response,
                                           const Answer& answer) {
    auto& lowest = beast::get_lowest_layer(stream);
    std::ostringstream head;
    head << response.base();
    const std::string head_text = head.str();
    auto [head_ec, head_n] = co_await asio::async_write(stream, asio::buffer(head_text), tuple_awaitable);
    (void)head_n;
    const std::string& body = response.body();
    const std::size_t limit = std::min(answer.cut_after.value_or(body.size()), body.size());
    const std::size_t step = answer.piece > 0 ? answer.piece : std::max<std::size_t>(limit, 1);
    for (std::size_t at = 0; !head_ec && at < limit; at += step) {
        if (at > 0 && answer.pace.count() > 0) {
            asio::steady_timer timer(lowest.get_executor(), answer.pace);
            co_await timer.async_wait(tuple_awaitable);
        }
        auto [ec, n] = co_await asio::async_write(
            stream, asio::buffer(body.data() + at, std::min(step, limit - at)), tuple_awaitable);
        (void)n;
        if (ec) co_return;
    }
    if (answer.stall) {
        // Silent until the client closes its end.
        char sink[256];
        for (;;) {
            auto [ec, n] = co_await lowest.socket().async_read_some(asio::buffer(sink), tuple_awaitable);
            (void)n;
            if (ec) break;
        }
    }
    boost::system::error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest.socket().close(ignored);
}

std::optional<std::string> Request::query_param(std::string_view name) const { return vexo::query_param(query, name); }

std::optional<Json> Request::json() const {
    auto parsed = parse_json(body);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

Answer Answer::json(unsigned status, const Json& body) {
    Answer answer;
    answer.status = status;
    answer.body = json_compact(body);
    answer.headers.push_back({"Content-Type", "application/json"});
    return answer;
}

Answer Answer::text(unsigned status, std::string body, std::string content_type) {
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.headers.push_back({"Content-Type", std::move(content_type)});
    return answer;
}

Answer Answer::dropped(std::chrono::milliseconds delay) {
    Answer answer;
    answer.drop = true;
    answer.delay = delay;
    return answer;
}

DevService::DevService() : impl_(std::make_unique<Impl>()) { install_routes(*this); }

DevService::~DevService() { stop(); }

Result<std::uint16_t> DevService::start_tls(const TlsIdentity& identity, std::uint16_t port) {
    if (impl_->running) return fail("the service is already running");
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    context->use_certificate_chain(asio::buffer(identity.certificate_pem), ec);
    if (!ec) context->use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem, ec);
    if (ec) return fail("cannot use the TLS identity: " + ec.message());
    impl_->tls = std::move(context);
    auto started = start(port);
    if (!started) impl_->tls.reset();
    return started;
}

Result<std::uint16_t> DevService::start(std::uint16_t port) {
    if (impl_->running) return port_;
    boost::system::error_code ec;
    auto io = std::make_unique<asio::io_context>(1);
    tcp::acceptor acceptor(*io);
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    port_ = acceptor.local_endpoint().port();
    impl_->io = std::move(io);
    impl_->acceptor.emplace(std::move(acceptor));
    asio::co_spawn(*impl_->io, impl_->accept_loop(), asio::detached);
    impl_->running = true;
    impl_->thread = std::thread([impl = impl_.get()] { impl->io->run(); });
    return port_;
}

void DevService::stop() {
    if (!impl_->running) return;
    impl_->running = false;
    asio::post(*impl_->io, [impl = impl_.get()] {
        boost::system::error_code ignored;
        impl->acceptor->close(ignored);
        impl->io->stop();
    });
    impl_->thread.join();
    // Open connections and suspended routes end with the io_context; routes, scripts and the
    // record stay.
    impl_->acceptor.reset();
    impl_->io.reset();
}

std::string DevService::base_url() const {
    return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void DevService::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void DevService::upgrade_route(std::string path, UpgradeHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->upgrades[std::move(path)] = std::move(handler);
}

void DevService::filter_answers(AnswerFilter filter) {
    std::lock_guard lock(impl_->mutex);
    impl_->filter = std::move(filter);
}

void DevService::script(std::string method, std::string path, Answer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[{std::move(method), std::move(path)}].push_back(std::move(answer));
}

void DevService::clear_scripts() {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts.clear();
}

std::vector<Request> DevService::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->record;
}

std::vector<Request> DevService::requests_to(std::string_view method, std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Request> out;
    for (const auto& r : impl_->record)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

void DevService::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->record.clear();
}

bool DevService::wait_for_requests(std::string_view method, std::string_view path, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->arrived.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const auto& r : impl_->record)
            if (r.method == method && r.path == path) ++n;
        return n >= count;
    });
}

}  // namespace vexo::devservice
