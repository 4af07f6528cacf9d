// A request's exchange over TLS (https://).
#include "base/http_exchange.hpp"

namespace vexo::http_detail {

Task<HttpResult> write_and_read(Exchange& ex, beast::ssl_stream<beast::tcp_stream>& stream,
                                bhttp::request<bhttp::string_body>& request, std::size_t body_limit) {
    return exchange_over(ex, stream, request, body_limit);
}

}  // namespace vexo::http_detail
