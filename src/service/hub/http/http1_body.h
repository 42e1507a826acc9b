// Reading the body of an HTTP/1 request, whole or to be dropped, with the
// bounds that keep one connection small: the body limit, a limit on how long
// a piece of chunked framing may be (what the head left of the head limit),
// and a time limit on every read.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional/optional.hpp>

#include "http/http1_limits.h"
#include "http/socket_deadline.h"

namespace hub {

// A body that is read and dropped: the parser still checks its framing and
// counts it against the body limit.
struct DiscardedBody {
  struct value_type {};

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }
  };
};

// Hands the parser (whose head is done) what the buffer holds of the body,
// at most `framing_allowance` bytes at a time, so that a chunk-size line or
// a last chunk with its trailer longer than the allowance cannot complete
// however it arrived. Body bytes leave the buffer as they are parsed; what
// stays is framing waiting for its end. Answers success when the body is
// complete, need_more when it needs bytes that have not arrived,
// buffer_overflow when the framing waiting is over the allowance, or the
// parser's error.
template <class Body, class Allocator>
boost::beast::error_code take_body(boost::beast::http::request_parser<Body, Allocator>& parser,
                                   boost::beast::flat_buffer& buffer, std::size_t framing_allowance) {
  namespace http = boost::beast::http;
  parser.eager(true);
  while (!parser.is_done() && buffer.size() > 0) {
    const std::size_t offered = std::min(buffer.size(), framing_allowance);
    if (offered == 0) break;
    boost::beast::error_code ec;
    const std::size_t taken =
        parser.put(boost::asio::const_buffer(buffer.data().data(), offered), ec);
    buffer.consume(taken);
    if (ec && ec != http::error::need_more) return ec;
    if (taken == 0) break;
  }
  if (parser.is_done()) return {};
  if (buffer.size() > framing_allowance) return http::error::buffer_overflow;
  return http::error::need_more;
}

// Reads the rest of the body into `parser` through take_body. Each read
// must bring a byte within `byte_time_limit`, or it ends with
// operation_aborted. The client's end before the body's is partial_message;
// a failed read is its own error.
template <class Body, class Allocator>
boost::asio::awaitable<boost::beast::error_code> read_request_body(
    boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
    boost::beast::http::request_parser<Body, Allocator>& parser, SocketDeadline& deadline,
    std::size_t framing_allowance, std::chrono::steady_clock::duration byte_time_limit) {
  namespace http = boost::beast::http;
  for (;;) {
    const boost::beast::error_code taken = take_body(parser, buffer, framing_allowance);
    if (taken != http::error::need_more) co_return taken;
    deadline.arm(byte_time_limit);
    const auto space = buffer.prepare(HTTP1_READ_CHUNK);
    auto read = co_await socket.async_read_some(space, boost::asio::as_tuple(boost::asio::use_awaitable));
    deadline.disarm();
    const boost::beast::error_code read_error = std::get<0>(read);
    if (read_error == boost::asio::error::eof) co_return boost::beast::error_code(http::error::partial_message);
    if (read_error) co_return read_error;
    buffer.commit(std::get<1>(read));
  }
}

}  // namespace hub
