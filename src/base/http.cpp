/*
 * Sends HTTP/1.1 requests over plain TCP or TLS as coroutines and turns every transport failure
 * into an HttpError with a kind and a text. `HttpClient::create` builds a shared client whose TLS
 * context verifies peers. `send` checks the URL, method and headers, builds a Beast request and
 * spawns `perform` on a new strand. `perform` shares an `Exchange` holding the timer, resolver and
 * streams, and walks resolve, connect, an optional handshake, then `write_and_read`, calling
 * `ex.progress()` after each step. At each step's failure `ex.timed_out` is checked first, so a
 * failure while it is set is reported as TimedOut rather than as that step's own error.
 */
#include "base/http.hpp"

#include "base/gcc12_coroutines.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cctype>
#include <vector>

#include "base/http_exchange.hpp"
#include "base/url.hpp"

namespace vexo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using http_detail::error;
using http_detail::Exchange;
using http_detail::tuple_awaitable;

namespace {

// Sends the request and reads the answer over the connected stream.
template <typename Stream>
Task<HttpResult> write_and_read(Exchange& ex, Stream& stream, bhttp::request<bhttp::string_body>& request,
                                std::size_t body_limit) {
    // A failed write is sorted in this order: the deadline first, then a reset connection, and any
    // other error counts as a Connect failure.
    auto write_ec = co_await http_detail::write_request(stream, request);
    if (write_ec) {
        if (ex.timed_out) co_return std::unexpected(error(HttpFailure::TimedOut, "timed out"));
        if (http_detail::is_reset(write_ec))
            co_return std::unexpected(error(HttpFailure::Reset, "connection reset: " + write_ec.message()));
        co_return std::unexpected(error(HttpFailure::Connect, "could not send the request: " + write_ec.message()));
    }
    // Sending the request counts as a completed step before the answer is read.
    ex.progress();
    co_return co_await http_detail::read_answer(ex, stream, body_limit);
}

// Compares ASCII case-insensitively. Each byte goes through unsigned char so `std::tolower` never
// receives a negative value.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A header name or method must be a non-empty run of letters, digits and these symbols. For
// example "X-Id" passes, while "X Id" and "" fail.
bool is_token(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (std::isalnum(c)) continue;
        if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
    }
    return true;
}

// Resolve, connect, TLS, send and read under one deadline.
Task<HttpResult> perform(std::shared_ptr<Exchange> exchange, bhttp::request<bhttp::string_body> message,
                         std::string host, std::uint16_t port, bool https, std::size_t body_limit,
                         std::chrono::milliseconds timeout, std::optional<std::chrono::milliseconds> stall) {
    // The deadline is stored before `arm()` so the timer starts from it. `timeout` covers every
    // step below together.
    auto& ex = *exchange;
    ex.deadline = std::chrono::steady_clock::now() + timeout;
    ex.stall = stall;
    ex.arm();
    // Cancels the timer on every exit from this coroutine, whether a step fails or the answer
    // arrives.
    struct CancelTimer {
        Exchange& ex;
        ~CancelTimer() { ex.timer.cancel(); }
    } cancel_timer{ex};

    // An address needs no resolving, nor the trip through the resolver's own thread.
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code literal_ec;
    const auto literal = asio::ip::make_address(host, literal_ec);
    if (!literal_ec) {
        endpoints.emplace_back(literal, port);
    } else {
        const std::string service = std::to_string(port);  // not a temporary in co_await (g++ 12)
        auto [resolve_ec, found] = co_await ex.resolver.async_resolve(host, service, tuple_awaitable);
        if (resolve_ec) {
            if (ex.timed_out) co_return std::unexpected(error(HttpFailure::TimedOut, "timed out"));
            co_return std::unexpected(
                error(HttpFailure::Resolve, "could not resolve " + host + ": " + resolve_ec.message()));
        }
        // Resolution succeeded, but the deadline passed while it ran, so the answer is dropped.
        if (ex.timed_out) co_return std::unexpected(error(HttpFailure::TimedOut, "timed out"));
        for (const auto& entry : found) endpoints.push_back(entry.endpoint());
        ex.progress();
    }

    // The range connect tries the endpoints in order and stops at the first that accepts.
    auto [connect_ec, endpoint] = co_await ex.lowest().async_connect(endpoints, tuple_awaitable);
    (void)endpoint;
    if (connect_ec) {
        if (ex.timed_out) co_return std::unexpected(error(HttpFailure::TimedOut, "timed out"));
        co_return std::unexpected(error(
            HttpFailure::Connect,
            "could not connect to " + host + ":" + std::to_string(port) + ": " + connect_ec.message()));
    }
    ex.progress();

    // Plain HTTP sends straight over the TCP stream. The TLS steps below run only for https.
    if (!https) co_return co_await write_and_read(ex, ex.plain, message, body_limit);

    auto& stream = *ex.secure;
    boost::system::error_code address_ec;
    // The host is parsed again only to tell a name from an address literal. Only a name is set as
    // the SNI server name.
    asio::ip::make_address(host, address_ec);
    // SNI names hosts only; an address literal is verified against the certificate's IP entries.
    if (address_ec && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
        co_return std::unexpected(error(HttpFailure::Tls, "TLS set-up failed: cannot set the server name"));
    // The handshake fails unless the certificate matches `host`, the bracket-free form for IPv6.
    stream.set_verify_callback(ssl::host_name_verification(host));
    auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, tuple_awaitable);
    if (handshake_ec) {
        if (ex.timed_out) co_return std::unexpected(error(HttpFailure::TimedOut, "timed out"));
        co_return std::unexpected(error(HttpFailure::Tls, "TLS handshake failed: " + handshake_ec.message()));
    }
    ex.progress();
    co_return co_await write_and_read(ex, stream, message, body_limit);
}

}  // namespace

// The returned view points into the matching header's value. It stays valid only while that header
// is neither changed nor removed.
std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

// Rejects CR, LF, NUL and every other control byte, and DEL. Tab is the only control byte allowed.
bool is_valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// With boundary "b" and one field named "a" with data "x", the body is
// "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--b--\r\n".
std::string multipart_body(std::string_view boundary, const std::vector<MultipartField>& fields) {
    std::string out;
    for (const auto& f : fields) {
        out += "--";
        out += boundary;
        out += "\r\nContent-Disposition: form-data; name=\"";
        out += f.name;
        out += '"';
        if (f.filename) {
            out += "; filename=\"";
            out += *f.filename;
            out += '"';
        }
        out += "\r\n";
        if (f.content_type) {
            out += "Content-Type: ";
            out += *f.content_type;
            out += "\r\n";
        }
        out += "\r\n";
        out += f.data;
        out += "\r\n";
    }
    out += "--";
    out += boundary;
    out += "--\r\n";
    return out;
}

HttpRequest& HttpRequest::json(const Json& value) {
    body = json_compact(value);
    content_type = "application/json";
    return *this;
}

// The same boundary goes into the body and the content type, so the receiver can split the parts.
HttpRequest& HttpRequest::multipart(std::string boundary, const std::vector<MultipartField>& fields) {
    body = multipart_body(boundary, fields);
    content_type = "multipart/form-data; boundary=" + boundary;
    return *this;
}

std::optional<Json> HttpResponse::json() const {
    auto parsed = parse_json(body);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

struct HttpClient::Tls {
    ssl::context context{ssl::context::tls_client};
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), tls_(std::make_unique<Tls>()) {}

HttpClient::~HttpClient() = default;

// The constructor is private, so every client is owned by a shared_ptr. `send` relies on that for
// `shared_from_this`.
Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
    if (!is_valid_header_value(options.user_agent)) return fail("the User-Agent is not a valid header value");
    std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
    auto& context = client->tls_->context;
    boost::system::error_code ec;
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                        ec);
    context.set_default_verify_paths(ec);
    if (ec) return fail("cannot load the trusted roots: " + ec.message());
    if (!client->options_.extra_roots_pem.empty()) {
        context.add_certificate_authority(asio::buffer(client->options_.extra_roots_pem), ec);
        if (ec) return fail("cannot read the extra trusted roots: " + ec.message());
    }
    // With peer verification on, a server chain that does not lead to a trusted root fails the
    // handshake.
    context.set_verify_mode(ssl::verify_peer);
    return client;
}

Task<HttpResult> HttpClient::send(HttpRequest request) {
    auto url = parse_url(request.url);
    if (!url) co_return std::unexpected(error(HttpFailure::BadRequest, "invalid URL: " + url.error()));
    // The scheme must be exactly "https" or "http". Anything else is a BadRequest.
    bool https = url->scheme == "https";
    if (!https && url->scheme != "http")
        co_return std::unexpected(error(HttpFailure::BadRequest, "unsupported URL scheme: " + url->scheme));
    if (url->host.empty()) co_return std::unexpected(error(HttpFailure::BadRequest, "the URL names no host"));

    // Resolvers and verification want an IPv6 literal without its brackets; the Host header keeps them.
    std::string host = url->host;
    // "[::1]" becomes "::1". The size check keeps "[]" as it is.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::uint16_t port = *effective_port(*url);

    // An empty path is sent as "/", and the query, when present, is appended after "?".
    std::string target = url->path.empty() ? "/" : url->path;
    if (url->query) target += "?" + *url->query;

    bhttp::request<bhttp::string_body> message;
    message.version(11);
    message.target(target);
    // Known verbs use Beast's enum. Any other valid token, such as "PURGE", is sent as a custom
    // method string.
    if (!is_token(request.method))
        co_return std::unexpected(error(HttpFailure::BadRequest, "invalid method: " + request.method));
    if (auto verb = bhttp::string_to_verb(request.method); verb != bhttp::verb::unknown)
        message.method(verb);
    else
        message.method_string(request.method);
    message.set(bhttp::field::host, url->port ? url->host + ":" + std::to_string(port) : url->host);
    for (const auto& h : request.headers) {
        // A line break in a header would let the caller's data forge headers or requests.
        if (!is_token(h.name) || !is_valid_header_value(h.value))
            co_return std::unexpected(error(HttpFailure::BadRequest, "invalid header: " + h.name));
        message.insert(h.name, h.value);
    }
    // The client's User-Agent is added only when the request has none. The lookup ignores case.
    if (!options_.user_agent.empty() && !find_header(request.headers, "User-Agent"))
        message.set(bhttp::field::user_agent, options_.user_agent);
    if (request.body) {
        // The content type is sent only with a body, and only when the caller set no Content-Type
        // header of its own.
        if (!request.content_type.empty() && !find_header(request.headers, "Content-Type")) {
            if (!is_valid_header_value(request.content_type))
                co_return std::unexpected(error(HttpFailure::BadRequest, "invalid content type"));
            message.set(bhttp::field::content_type, request.content_type);
        }
        message.body() = std::move(*request.body);
    }
    // "close" keeps one connection per request. `prepare_payload` then sets Content-Length from
    // the body.
    message.set(bhttp::field::connection, "close");
    message.prepare_payload();

    auto self = shared_from_this();  // the TLS context must outlive the exchange
    // The new strand is built on the caller's executor.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto exchange = std::make_shared<Exchange>(strand, https ? &tls_->context : nullptr);
    // One strand per request: the deadline's handler and the exchange never run at the same time.
    // (The work is a named coroutine, not a lambda: g++ 12 mishandles lambda captures here.)
    auto work = perform(exchange, std::move(message), host, port, https, request.body_limit.value_or(options_.body_limit),
                        request.timeout, request.stall_timeout);
    // A caller that gives up on the request (a race lost to a deadline) aborts the exchange on its
    // strand. Asio's own forwarding of the cancellation into a coroutine on another executor may
    // run after the request ended and reach freed memory, so the spawn is given no slot.
    auto cancel = co_await asio::this_coro::cancellation_state;
    // Cancellation is wired up only when the caller's slot is connected. The handler holds
    // `exchange` and posts `abort` onto the strand, so the abort never runs alongside the
    // exchange.
    if (cancel.slot().is_connected()) {
        cancel.slot().assign([exchange, strand](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) asio::post(strand, [exchange] { exchange->abort(); });
        });
    }
    // The empty slot keeps Asio from forwarding cancellation into `perform`. The handler above
    // handles cancellation instead.
    co_return co_await asio::co_spawn(strand, std::move(work),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Runs `send` to completion on the calling thread through `block_on`.
HttpResult HttpClient::send_blocking(HttpRequest request) { return block_on(send(std::move(request))); }

}  // namespace vexo
