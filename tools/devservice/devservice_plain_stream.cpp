// The service's answers sent slowly, cut short or stalled, on plain connections (http://).

// GCC 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "devservice/devservice_impl.hpp"

namespace vexo::devservice {

template Task<void> DevService::Impl::stream_answer(beast::tcp_stream& stream,
                                                    bhttp::response<bhttp::string_body>& response,
                                                    const Answer& answer);

}  // namespace vexo::devservice
