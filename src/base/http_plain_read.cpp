// A request's exchange over plain TCP (http://): reading the answer.
#include "base/http_exchange.hpp"

namespace vexo::http_detail {

Task<HttpResult> read_answer(Exchange& ex, beast::tcp_stream& stream, std::size_t body_limit) {
    return read_answer_over(ex, stream, body_limit);
}

}  // namespace vexo::http_detail
