// One HTTP/2 connection (prior knowledge) on its socket: reads feed the
// session, its output goes out one write at a time.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/action_runner.h"
#include "api/routes.h"
#include "http/connection_bound.h"
#include "http/reply_limits.h"

namespace hub {

// The client preface and the client's first SETTINGS must have arrived
// this long after the connection is handed over, or it is closed.
inline constexpr auto HTTP2_SETTINGS_TIME_LIMIT = std::chrono::seconds(10);

// Output pending (a write in flight, or a reply the client's windows hold
// back) that the client neither reads nor opens a window for during
// REPLY_STALL_LIMIT ends the connection. Only bytes of a reply count for a
// reply: a client that reads our PING acknowledgements but keeps its
// windows shut is cut all the same.

// Bytes asked for by one read.
inline constexpr std::size_t HTTP2_READ_CHUNK = 16 * 1024;

// The write buffer's storage kept between writes; after a larger batch (a
// large reply) it is given back once there is nothing more to send.
inline constexpr std::size_t HTTP2_KEPT_WRITE_BUFFER = 32 * 1024;

// Serves the connection until an error ends it or the session has finished.
// The client's end stops the reading: the requests that came whole are
// answered as far as the client's flow-control windows let their replies
// go, then the connection closes. `already_read` holds the bytes read so
// far (the start of the client preface). Must run on an executor that runs
// one handler at a time (the connection's worker): every handler, and every
// reply of `run_blocking`, is brought back onto the coroutine's executor.
// `core` and `run_blocking` must outlive the connection, `tracked` its
// serving: with no stream open the connection is idle for it, and closing
// it for the bound sends GOAWAY NO_ERROR first.
boost::asio::awaitable<void> serve_http2_connection(boost::asio::ip::tcp::socket socket, std::string already_read,
                                                    CoreControl& core, const ActionRunner& run_blocking,
                                                    TrackedConnection& tracked);

}  // namespace hub
