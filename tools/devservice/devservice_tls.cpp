// The service's answering of requests on TLS connections (https://).

// GCC 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "devservice/devservice_impl.hpp"

namespace vexo::devservice {

template Task<void> DevService::Impl::answer_requests(beast::ssl_stream<beast::tcp_stream>& stream,
                                                      beast::flat_buffer& buffer, const std::string& tls_name);

}  // namespace vexo::devservice
