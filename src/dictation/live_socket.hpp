#pragma once
// The live socket and the session keeper as tasks on the live runtime. Asio types appear here:
// include this header only from the files that run them.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dictation/live_session.hpp"

namespace vexo {

// What a keeper keeps of the live sessions that opened it: their ports and timings as they were,
// and the sessions themselves only weakly (the idle time, the per-minute refusal, the parked retry):
// a keeper still closing its socket never keeps them alive.
struct LiveKeeper {
    std::weak_ptr<LiveSessions> owner;
    LivePorts ports;
    LiveTimings timings;
};

// One live socket from the access token to its end.
boost::asio::awaitable<SocketOutcome> run_live_socket(const LiveKeeper& keeper, std::string origin,
                                                      LiveSessionPtr session, LiveAudio& audio);
// Runs sockets for the session: reconnects while a hold is attached, retries a lost parked one.
boost::asio::awaitable<void> keep_live_session(LiveKeeper keeper, std::string origin, std::string feature,
                                               LiveSessionPtr session);

// The socket's access token: the port's when one is given, else `access_token_for_request`.
boost::asio::awaitable<std::optional<std::string>> live_access_token(const LivePorts& ports, std::string origin);
// The socket's language: the port's when one is given, else the dictation language.
std::optional<std::string> live_language(const LivePorts& ports);

// The thread live sessions run on when they were given no executor. Whatever executor a session
// is given must run on one thread (the program's runtime's steady thread): the sessions' handlers
// run on it directly, without a strand's queue and lock at every step, so a socket and its reader
// never run at once only because that thread is one.
boost::asio::any_io_executor own_live_executor();

}  // namespace vexo
