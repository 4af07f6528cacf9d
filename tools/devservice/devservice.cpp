/*
 * Runs the HTTP service. start binds a loopback acceptor, spawns the accept loop on a
 * single-threaded io_context and runs that context on its own thread. Each accepted socket gets a
 * coroutine that, after an optional TLS handshake, answers requests through answer_requests. The
 * public methods edit routes, scripts, the filter and the request record under Impl's mutex, which
 * the connection coroutines also take, so tests can steer the service while it runs. stop posts
 * the close onto the service thread and joins it, keeping routes and the record for a later start.
 */
#include "devservice/devservice_impl.hpp"

#include <exception>

#include "base/log.hpp"
#include "base/url.hpp"
#include "devservice/routes.hpp"

namespace vexo::devservice {

// Splits the target at the first '?': "/a?b=1?c" gives path "/a" and query "b=1?c", and with no
// '?' the query stays empty. Headers keep their order and any duplicates.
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

Task<void> DevService::Impl::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(tuple_awaitable);
        // Accept errors other than a closed acceptor or an aborted operation are skipped, so one
        // failed accept does not end the listener.
        if (ec) {
            if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
            continue;
        }
        // Answers go out as they are written, as a service's do: two short answers in a row
        // (the last words, then the final ones) are not held back until the client acknowledges
        // the first, which a client's delayed acknowledgement makes some 40 ms.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // Each connection runs as its own detached coroutine on the same io_context, so all
        // connections interleave on the one service thread.
        asio::co_spawn(*io, serve(std::move(socket)), asio::detached);
    }
}

Task<void> DevService::Impl::serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    // Plain connections pass an empty SNI name; only this transport can reach upgrade routes.
    if (!tls) {
        beast::tcp_stream stream(std::move(socket));
        const std::string no_name;
        co_await answer_requests(stream, buffer, no_name);
        co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
    auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
    // A failed handshake ends the connection without recording anything.
    if (handshake_ec) co_return;
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    // A client that sent no SNI is recorded with an empty name.
    const std::string name = sni ? sni : "";
    co_await answer_requests(stream, buffer, name);
}

std::optional<std::string> Request::query_param(std::string_view name) const { return vexo::query_param(query, name); }

std::optional<Json> Request::json() const {
    auto parsed = parse_json(body);
    // An unparsable body yields none rather than an error.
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

// A dropped answer carries no status or body that is used; answer_requests closes the socket after
// the delay.
Answer Answer::dropped(std::chrono::milliseconds delay) {
    Answer answer;
    answer.drop = true;
    answer.delay = delay;
    return answer;
}

// Routes are installed at construction, so they exist before the first start.
DevService::DevService() : impl_(std::make_unique<Impl>()) { install_routes(*this); }

DevService::~DevService() { stop(); }

// Refuses while running, unlike start, which just returns the port. If the identity or the listen
// fails, tls is reset so the service stays plain and stopped.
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
    // The concurrency hint of 1 matches the single thread that runs the context.
    auto io = std::make_unique<asio::io_context>(1);
    tcp::acceptor acceptor(*io);
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only if the previous one succeeded, so ec holds the first failure;
    // reuse_address lets reachable() bind again a port that stop just released.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    // With port 0 the system picks the port, so the actual one is read back from the bound socket.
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
    // The close runs on the service thread, which owns the acceptor. Stopping the io_context
    // abandons every pending coroutine, and join waits for run() to return.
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

// Requires a running service, because stop resets io.
Executor DevService::executor() const { return impl_->io->get_executor(); }

std::string DevService::base_url() const {
    // tls stays set across stop, so a restart (as reachable() does after start_tls) serves https
    // again and keeps this scheme.
    return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void DevService::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // Keyed by method and exact path; a second route for the same pair replaces the first.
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
    // The predicate is checked before the first wait and again on each notification from
    // remember(), recounting the whole record. Example: count 2 with one matching request already
    // recorded waits for just one more.
    return impl_->arrived.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const auto& r : impl_->record)
            if (r.method == method && r.path == path) ++n;
        return n >= count;
    });
}

}  // namespace vexo::devservice
