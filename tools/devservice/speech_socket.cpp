// The speech socket's listener, its scripts and records, and its route in a dev service.
#include "devservice/speech_socket.hpp"

#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "devservice/routes.hpp"
#include "devservice/speech_socket_impl.hpp"
#include "devservice/upgrade.hpp"

namespace vexo::devservice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using speech_detail::serve_speech;

// Joins the payloads of binary frames only, in the order they arrived. A connection with no binary
// frame gives an empty string.
std::string SpeechConnection::audio() const {
    std::string out;
    for (const auto& f : frames)
        if (f.binary) out += f.data;
    return out;
}

// Holds one io_context that a single thread runs once start is called. Its state is shared with
// every connection coroutine and with every control handed out.
struct SpeechSocketServer::Impl {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::shared_ptr<SpeechState> state = std::make_shared<SpeechState>();
    std::uint16_t port = 0;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            error_code ec;
            // Any accept error ends the loop, so no new connections are taken. Connections that
            // are already open keep running.
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            // Each connection runs detached with its own reference to the state, so a slow socket
            // does not hold up the next accept.
            asio::co_spawn(io, read_and_serve(state, beast::tcp_stream(std::move(socket))), asio::detached);
        }
    }

    // Reads one HTTP request, the upgrade, before handing the socket and request to serve_speech.
    // If that read fails, the connection ends without reaching serve_speech.
    static asio::awaitable<void> read_and_serve(std::shared_ptr<SpeechState> state, beast::tcp_stream socket) {
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        error_code ec;
        co_await http::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        co_await serve_speech(std::move(state), std::move(socket), std::move(req));
    }
};

// Impl is held by a shared_ptr so that the thread lambda in start can hold it as well.
SpeechSocketServer::SpeechSocketServer() : impl_(std::make_shared<Impl>()) {}
SpeechSocketServer::~SpeechSocketServer() { stop(); }

Result<void> SpeechSocketServer::start(std::uint16_t port) {
    error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    impl_->acceptor.open(ep.protocol(), ec);
    // reuse_address lets a restarted listener bind a port that was only just released.
    if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(ep, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // After the first error every later step is skipped, no thread starts, and the error comes
    // back with the prefix.
    if (ec) return fail("speech socket: " + ec.message());
    // Reads the bound port back, so a requested port of 0 reports the ephemeral port the system
    // chose.
    impl_->port = impl_->acceptor.local_endpoint().port();
    // The accept loop is spawned before the thread runs io, so run() has work to do and does not
    // return at once.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
    return {};
}

void SpeechSocketServer::stop() {
    // Returns at once unless start launched the thread, so a second stop, such as the destructor's
    // after an explicit one, does nothing.
    if (!impl_->thread.joinable()) return;
    // io.stop ends run() without waiting for open connections. The acceptor is closed only after
    // join, once the io thread can no longer touch it.
    impl_->io.stop();
    impl_->thread.join();
    error_code ec;
    impl_->acceptor.close(ec);
}

std::uint16_t SpeechSocketServer::port() const { return impl_->port; }
std::string SpeechSocketServer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void SpeechSocketServer::set_scripts(std::vector<SpeechScript> scripts) { control().set_scripts(std::move(scripts)); }
std::vector<SpeechConnection> SpeechSocketServer::connections() { return control().connections(); }
bool SpeechSocketServer::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) {
    return control().wait_for_connections(n, timeout);
}
// Every control shares this same state, so scripts set through any of them reach the next
// connection.
SpeechSocketControl SpeechSocketServer::control() { return SpeechSocketControl(impl_->state); }

void SpeechSocketControl::set_scripts(std::vector<SpeechScript> scripts) {
    std::lock_guard guard(state_->lock);
    state_->scripts = std::move(scripts);
}

std::vector<SpeechConnection> SpeechSocketControl::connections() {
    std::lock_guard guard(state_->lock);
    return state_->records;
}

// Scripts go back to a single default SpeechScript, not an empty list, so the next connection
// still has a script to take.
void SpeechSocketControl::clear() {
    std::lock_guard guard(state_->lock);
    state_->records.clear();
    state_->scripts = {SpeechScript{}};
}

bool SpeechSocketControl::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock guard(state_->lock);
    // Rechecks the count each time changed is notified. For example, with n = 2 and only one
    // record when the timeout ends, it returns false.
    return state_->changed.wait_for(guard, timeout, [&] { return state_->records.size() >= n; });
}

namespace {
// Keyed by the service's address, and entries are never erased. A new service at a destroyed one's
// address finds the old state, which add_speech_routes clears.
std::mutex g_services_lock;
std::map<const DevService*, std::shared_ptr<SpeechState>> g_services;

std::shared_ptr<SpeechState> state_of(const DevService& service) {
    std::lock_guard guard(g_services_lock);
    auto& slot = g_services[&service];
    // The first lookup creates the state, so speech_socket and add_speech_routes can run in either
    // order and still share one state.
    if (!slot) slot = std::make_shared<SpeechState>();
    return slot;
}
}  // namespace

SpeechSocketControl speech_socket(DevService& service) { return SpeechSocketControl(state_of(service)); }

void add_speech_routes(DevService& service) {
    auto state = state_of(service);
    // A fresh service at the same address starts with the default script and no record.
    SpeechSocketControl(state).clear();
    // The handler captures the state, so it lives as long as the route. Each upgrade moves its
    // stream and request into serve_speech.
    service.upgrade_route(std::string(kSpeechPath), [state](Upgrade& up) -> Task<void> {
        co_await serve_speech(state, std::move(up.stream), std::move(up.request));
    });
}

}  // namespace vexo::devservice
