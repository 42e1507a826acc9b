// One HTTP/1.0 or HTTP/1.1 connection: requests read one after another
// (pipelined ones too), each answered in order through the route table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "api/action_runner.h"
#include "api/routes.h"
#include "http/connection_bound.h"
#include "http/http1_limits.h"

namespace hub {

// Serves the connection until the client closes it or an error ends it.
// `buffer` holds bytes already read from the socket. Between requests the
// connection is idle for `tracked`, which may then close it.
boost::asio::awaitable<void> serve_http1_connection(boost::asio::ip::tcp::socket socket,
                                                    boost::beast::flat_buffer buffer, CoreControl& core,
                                                    const ActionRunner& run_blocking, TrackedConnection& tracked);

}  // namespace hub
