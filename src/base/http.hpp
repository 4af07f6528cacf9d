#pragma once
// An HTTP/1.1 client for http:// and https:// (TLS with the system's trusted roots, SNI and host
// name verification). One connection per request; every request carries its own timeout, which
// bounds name resolution, connecting, the TLS handshake, sending and receiving together.
// The transport lives in http.cpp so Beast stays out of every other translation unit.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace vexo {

struct HttpHeader {
    std::string name;
    std::string value;
};

// Case-insensitive lookup of the first header with this name.
std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers, std::string_view name);

// Whether the text may stand as a header value (no control characters but horizontal tab).
bool is_valid_header_value(std::string_view value);

struct MultipartField {
    std::string name{};
    std::string data{};
    std::optional<std::string> filename{};  // a file field when set
    std::optional<std::string> content_type{};
};

// A multipart/form-data body with this boundary (CRLF line ends, the closing delimiter last).
std::string multipart_body(std::string_view boundary, const std::vector<MultipartField>& fields);

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;  // bytes
    std::string content_type;         // sent with the body when not empty
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // When set, the request also fails once nothing moves for this long (no step of the connection
    // completes, no byte of the answer arrives); `timeout` still bounds the whole request.
    std::optional<std::chrono::milliseconds> stall_timeout{};
    // Largest answer body accepted; the client's limit when none.
    std::optional<std::size_t> body_limit{};

    HttpRequest& header(std::string name, std::string value) {
        headers.push_back({std::move(name), std::move(value)});
        return *this;
    }
    // A compact JSON body with the content type "application/json".
    HttpRequest& json(const Json& value);
    // A multipart/form-data body; the content type carries the boundary.
    HttpRequest& multipart(std::string boundary, const std::vector<MultipartField>& fields);
};

struct HttpResponse {
    unsigned status = 0;
    std::string reason;
    std::vector<HttpHeader> headers;
    std::string body;  // bytes

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
    bool success() const { return status >= 200 && status <= 299; }
    // The body as JSON; none when it is not exactly one JSON value.
    std::optional<Json> json() const;
};

// Why no answer arrived. The text is what callers show or log.
enum class HttpFailure { BadRequest, Resolve, Connect, Tls, TimedOut, Reset, Protocol };

struct HttpError {
    HttpFailure kind;
    std::string text;
};

// Either an HTTP answer (whatever its status) or the transport error text.
using HttpResult = std::expected<HttpResponse, HttpError>;

struct HttpClientOptions {
    // Sent when the request sets no User-Agent of its own; none when empty.
    std::string user_agent{};
    // Extra trusted certificates (PEM), beside the system's roots; tests use it for a local TLS server.
    std::string extra_roots_pem{};
    // Largest answer body accepted.
    std::size_t body_limit = 64 * 1024 * 1024;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    // A client with the given defaults; refuses a User-Agent that is not a valid header value and
    // extra roots that do not parse.
    static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);
    ~HttpClient();

    // Awaitable form, for tasks on a runtime. A request in flight keeps the client alive.
    Task<HttpResult> send(HttpRequest request);
    // Blocking form: runs the request on the calling thread.
    HttpResult send_blocking(HttpRequest request);

    const HttpClientOptions& options() const { return options_; }

    struct Tls;  // the TLS context, defined in http.cpp

private:
    explicit HttpClient(HttpClientOptions options);
    HttpClientOptions options_;
    std::unique_ptr<Tls> tls_;
};

}  // namespace vexo
