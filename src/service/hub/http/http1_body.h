// Reading the body of an HTTP/1 request, whole or to be dropped, with the
// bounds that keep one connection small: the body limit, a limit on how much
// chunked framing may wait in the read buffer for its end, and a time limit
// on every read.
#pragma once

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

// Reads the rest of the body into `parser` (whose head is done), `chunk`
// bytes a read. Body bytes leave the buffer as they are parsed; what the
// parser leaves there is chunked framing waiting for its end (a chunk-size
// line with its extensions, or the last chunk with the trailer fields), and
// more than `framing_allowance` of it ends the read with buffer_overflow.
// Each read must bring a byte within `byte_time_limit`, or it ends with
// operation_aborted. The client's end before the body's is partial_message;
// a failed read is its own error.
template <class Body, class Allocator>
boost::asio::awaitable<boost::beast::error_code> read_request_body(
    boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
    boost::beast::http::request_parser<Body, Allocator>& parser, SocketDeadline& deadline, std::size_t chunk,
    std::size_t framing_allowance, std::chrono::steady_clock::duration byte_time_limit) {
  namespace http = boost::beast::http;
  parser.eager(true);
  for (;;) {
    if (parser.is_done()) co_return boost::beast::error_code{};
    if (buffer.size() > 0) {
      boost::beast::error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec && ec != http::error::need_more) co_return ec;
      if (parser.is_done()) co_return boost::beast::error_code{};
    }
    if (buffer.size() > framing_allowance) co_return boost::beast::error_code(http::error::buffer_overflow);
    deadline.arm(byte_time_limit);
    const auto space = buffer.prepare(chunk);
    auto read = co_await socket.async_read_some(space, boost::asio::as_tuple(boost::asio::use_awaitable));
    deadline.disarm();
    const boost::beast::error_code read_error = std::get<0>(read);
    if (read_error == boost::asio::error::eof) co_return boost::beast::error_code(http::error::partial_message);
    if (read_error) co_return read_error;
    buffer.commit(std::get<1>(read));
  }
}

}  // namespace hub
