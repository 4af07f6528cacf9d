// A request's exchange over plain TCP (http://): sending the request.
#include "base/http_exchange.hpp"

namespace vexo::http_detail {

Task<boost::system::error_code> write_request(beast::tcp_stream& stream, bhttp::request<bhttp::string_body>& request) {
    return write_request_over(stream, request);
}

}  // namespace vexo::http_detail
