#pragma once
// The local stand-in for the maker's services: an HTTP/1.1 server on 127.0.0.1 with a route table,
// answers that tests queue per route (status, headers, body, delay, dropped connection), a record
// of every request received, and routes that take over the connection for a WebSocket upgrade.
//
// Each group of routes lives in its own file and is installed by routes.cpp.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace vexo::devservice {

// A request as the service received it.
struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // without the query
    std::string query;   // without "?"; empty when none
    std::vector<HttpHeader> headers;
    std::string body;
    std::string tls_server_name;  // the name the client asked for in its TLS hello (SNI)

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
    // The decoded value of a query parameter; none when absent.
    std::optional<std::string> query_param(std::string_view name) const;
    std::optional<Json> json() const;
};

// What the service answers. `delay` waits before answering; `drop` closes the connection without
// any answer (after the delay). A body can also go out slowly (`piece` bytes every `pace`), or be
// cut short after `cut_after` bytes although the headers announce all of it: the connection then
// closes, or stays open and silent when `stall` is set, until the client gives up. An answer
// `held_until` a flag goes out only once the flag is set (a service that recovers when told).
struct Answer {
    unsigned status = 200;
    std::vector<HttpHeader> headers;
    std::string body;
    std::chrono::milliseconds delay{0};
    bool drop = false;
    std::size_t piece = 0;
    std::chrono::milliseconds pace{0};
    std::optional<std::size_t> cut_after{};
    bool stall = false;
    std::shared_ptr<const std::atomic<bool>> held_until{};

    static Answer json(unsigned status, const Json& body);
    static Answer text(unsigned status, std::string body, std::string content_type = "text/plain");
    static Answer dropped(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    Answer& header(std::string name, std::string value) {
        headers.push_back({std::move(name), std::move(value)});
        return *this;
    }
    Answer& after(std::chrono::milliseconds wait) {
        delay = wait;
        return *this;
    }
    Answer& paced(std::size_t bytes, std::chrono::milliseconds every) {
        piece = bytes;
        pace = every;
        return *this;
    }
    Answer& truncated(std::size_t bytes) {
        cut_after = bytes;
        return *this;
    }
    Answer& stalled(std::size_t bytes) {
        cut_after = bytes;
        stall = true;
        return *this;
    }
    // Whether the body goes out other than in one piece.
    bool streamed() const { return piece > 0 || cut_after.has_value(); }
};

using Handler = std::function<Answer(const Request&)>;

// The connection handed to an upgrade route (a WebSocket endpoint); defined in upgrade.hpp, which
// brings in Beast, so only the files that implement such routes pay for it.
struct Upgrade;
using UpgradeHandler = std::function<Task<void>(Upgrade&)>;

// A certificate chain and its private key (PEM) for serving https.
struct TlsIdentity {
    std::string certificate_pem;
    std::string private_key_pem;
};

class DevService {
public:
    DevService();
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    // Listens on 127.0.0.1 (port 0: an ephemeral one) and answers on its own thread; the port.
    Result<std::uint16_t> start(std::uint16_t port = 0);
    // The same over TLS with this identity; upgrade routes are served on plain connections only.
    Result<std::uint16_t> start_tls(const TlsIdentity& identity, std::uint16_t port = 0);
    // Closes the listener and every open connection; waits for the service thread.
    void stop();
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" ("https://" when serving TLS)
    std::string base_url() const;
    // The service's thread, while it runs. A client run there is held up exactly when the
    // service is (a busy machine), so the gaps it sees are the answer's own.
    Executor executor() const;

    // The handler of a method and exact path (the query is not part of the match); replaces an
    // earlier one.
    void route(std::string method, std::string path, Handler handler);
    // A route that takes over the connection when the request asks for a WebSocket upgrade.
    void upgrade_route(std::string path, UpgradeHandler handler);

    // Sees every answer before it goes out (after scripts and routes chose it) and may change it:
    // the switchable conditions of conditions.hpp. Empty: answers go out as chosen.
    using AnswerFilter = std::function<Answer(const Request&, Answer)>;
    void filter_answers(AnswerFilter filter);

    // Queues answers for a method and path, used in order before the route's handler (a path with
    // no route answers them too).
    void script(std::string method, std::string path, Answer answer);
    void clear_scripts();

    // Every request received so far, in arrival order (also those answered by a script or 404).
    std::vector<Request> requests() const;
    std::vector<Request> requests_to(std::string_view method, std::string_view path) const;
    void clear_requests();
    // Waits until at least `count` requests to the path arrived; false on timeout.
    bool wait_for_requests(std::string_view method, std::string_view path, std::size_t count,
                           std::chrono::milliseconds timeout) const;

    // Used by the connection code in devservice.cpp.
    struct Impl;

private:
    friend struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace vexo::devservice
