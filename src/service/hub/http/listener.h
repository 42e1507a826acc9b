// hub/http: the transports of the Control API. The listener, the first
// bytes that pick HTTP/1 or HTTP/2, the HTTP/1 session and its reply bytes,
// the HTTP/2 connection and its nghttp2 session, socket deadlines, the
// worker threads and their count, the date header, heap trimming.
// May use hub/api (routes, replies, the action runner), the OS layer, Asio,
// Beast and nghttp2; nothing in hub/api or below includes this folder.
//
// This header: the listener on 127.0.0.1:47890 and its accept loop.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include "api/action_runner.h"
#include "api/routes.h"
#include "http/worker_contexts.h"

namespace hub {

// CONTROL_ADDR: IPv4 loopback only, fixed at build time.
inline constexpr char CONTROL_HOST[] = "127.0.0.1";
inline constexpr unsigned short CONTROL_PORT = 47890;
inline constexpr int LISTEN_BACKLOG = 128;
// Pause after an accept that failed for want of resources (descriptors,
// memory): short, as the next client should not wait long, but enough not
// to spin while nothing can be accepted.
inline constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::milliseconds(50);

boost::asio::ip::tcp::endpoint control_endpoint();

// Creates the listening socket (not inheritable, no address reuse) bound to
// `endpoint` and listening.
boost::system::result<boost::asio::ip::tcp::acceptor> open_control_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint);

// "error binding to 127.0.0.1:47890: error creating server listener: <text> (os error N)"
std::string bind_failure_message(const boost::asio::ip::tcp::endpoint& endpoint,
                                 const boost::system::error_code& error);

// Accepts connections and serves each on one of `workers`, where it stays,
// at most connection_bound() of them at once (see connection_bound.h):
// where accepts_on_every_worker, each worker accepts on a copy of the
// listening socket and serves what it took; elsewhere the one accepting
// worker hands them to the workers in turn. Does not return while its
// context runs: a connection that cannot be served is closed and the loop
// takes the next. Runs on the first of the workers' contexts.
boost::asio::awaitable<void> serve_control_api(boost::asio::ip::tcp::acceptor acceptor, CoreControl& core,
                                               ActionRunner run_blocking, WorkerContexts& workers);

}  // namespace hub
