// The bounds of one HTTP/1 connection, each beside what it bounds in the
// session's steps.
#pragma once

#include <chrono>
#include <cstddef>

#include "http/reply_limits.h"

namespace hub {

// A head that has begun to arrive must be complete within this time.
inline constexpr auto HEAD_TIME_LIMIT = std::chrono::seconds(30);
// The largest request head accepted; a larger one is answered 431.
inline constexpr std::size_t MAX_HEAD_SIZE = 8 * 1024;
// A body a route reads must bring a byte within this time, counted per
// read and from the end of the head, so also before its first byte.
inline constexpr auto BODY_BYTE_TIME_LIMIT = HEAD_TIME_LIMIT;
// Bytes asked for by one read of the connection.
inline constexpr std::size_t HTTP1_READ_CHUNK = 4096;
// What the read buffer may hold: a head, or chunked framing that waits for
// its end (both within the head limit), and one read on top.
inline constexpr std::size_t MAX_READ_BUFFER = MAX_HEAD_SIZE + HTTP1_READ_CHUNK;
// How long a closing connection waits for the client's end after ours.
inline constexpr auto LINGER_TIME_LIMIT = std::chrono::seconds(2);

}  // namespace hub
