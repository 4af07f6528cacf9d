#pragma once
// The live socket and the session keeper as tasks on the live runtime. Asio types appear here:
// include this header only from the files that run them.
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dictation/live_session.hpp"

namespace vexo {

// One live socket from the access token to its end.
boost::asio::awaitable<SocketOutcome> run_live_socket(std::string origin, LiveSessionPtr session, LiveAudio& audio);
// Runs sockets for the session: reconnects while a hold is attached, retries a lost parked one.
boost::asio::awaitable<void> keep_live_session(std::string origin, std::string feature, LiveSessionPtr session);

// The socket's access token: the test hook's when one is set, else `access_token_for_request`.
boost::asio::awaitable<std::optional<std::string>> live_access_token(std::string origin);

// The executor a new live session runs on: the one handed over, else a thread of its own; either
// way one thread, so a socket and its reader never run at once.
boost::asio::any_io_executor live_executor();
// Hands over an executor that runs on one thread (the program's runtime's steady thread): the
// sessions' handlers run on it directly, without a strand's queue and lock at every step. Only the
// first call counts (answers false afterwards).
bool set_live_executor(boost::asio::any_io_executor executor);

}  // namespace vexo
