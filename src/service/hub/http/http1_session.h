// One HTTP/1.0 or HTTP/1.1 connection: requests read one after another
// (pipelined ones too), each answered in order through the route table.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/action_runner.h"
#include "api/routes.h"

namespace hub {

// A head that has begun to arrive must be complete within this time.
inline constexpr auto HEAD_TIME_LIMIT = std::chrono::seconds(30);
// The largest request head accepted; a larger one is answered 431.
inline constexpr std::size_t MAX_HEAD_SIZE = 8 * 1024;
// A begun body must bring a byte within this time, counted per read.
inline constexpr auto BODY_BYTE_TIME_LIMIT = HEAD_TIME_LIMIT;
// Bytes asked for by one read.
inline constexpr std::size_t READ_CHUNK = 4096;
// What the read buffer may hold: a head, or chunked framing that waits for
// its end (both within the head limit), and one read on top.
inline constexpr std::size_t MAX_READ_BUFFER = MAX_HEAD_SIZE + READ_CHUNK;
// How long a closing connection waits for the client's end after ours.
inline constexpr auto LINGER_TIME_LIMIT = std::chrono::seconds(2);

// Serves the connection until the client closes it or an error ends it.
// `buffer` holds bytes already read from the socket.
boost::asio::awaitable<void> serve_http1_connection(boost::asio::ip::tcp::socket socket,
                                                    boost::beast::flat_buffer buffer, CoreControl& core,
                                                    const ActionRunner& run_blocking);

}  // namespace hub
