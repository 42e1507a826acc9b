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
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include "api/action_runner.h"
#include "events/events.h"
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
// At most one event per this interval for failing accepts, with their count.
inline constexpr auto ACCEPT_FAILURE_EVENT_INTERVAL = std::chrono::minutes(1);

boost::asio::ip::tcp::endpoint control_endpoint();

// Creates the listening socket (not inheritable, no address reuse) bound to
// `endpoint` and listening.
boost::system::result<boost::asio::ip::tcp::acceptor> open_control_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint);

// "127.0.0.1:47890", as the events name it.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// A bind retried after a refusal writes a warning for its first failed
// attempt and then for every this many (about once a second), each with
// its number; the last failed attempt is an error.
inline constexpr unsigned BIND_RETRY_EVENT_EVERY = 10;

// The event for failed bind attempt number `attempt` (from 1): BIND_RETRY
// when another follows within `retry_limit` (nothing for the attempts
// between those the warning is written for), BIND_FAILED for the last.
std::optional<events::Event> bind_attempt_event(const boost::asio::ip::tcp::endpoint& endpoint, unsigned attempt,
                                                const boost::system::error_code& error, bool last,
                                                std::chrono::seconds retry_limit);

// Accepts connections and serves each on the worker WorkerContexts::assign
// chooses, where it stays, at most connection_bound() of them at once (see
// connection_bound.h). Returns only once the listener is closed: a
// connection that cannot be served is closed and the loop takes the next.
// Runs on the workers' first context.
boost::asio::awaitable<void> serve_control_api(boost::asio::ip::tcp::acceptor acceptor, CoreControl& core,
                                               ActionRunner run_blocking, WorkerContexts& workers);

}  // namespace hub
