#include "http/http1_session.h"

#include <array>
#include <tuple>
#include <utility>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "ascii_case.h"
#include "http/http1_body.h"
#include "http/http1_reply.h"
#include "http/http1_request_head.h"
#include "http/run_action.h"
#include "http/socket_deadline.h"

namespace hub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// A request parser whose fields take the connection's head arena.
template <class Body>
using HeadParser = http::request_parser<Body, HeadAllocator<char>>;

template <class Fields>
bool expects_continue(const http::header<true, Fields>& request) {
  auto expect = request.find(http::field::expect);
  return expect != request.end() && equals_ignoring_ascii_case(expect->value(), "100-continue");
}

// Ends our side, then reads what the client still sends for a short while,
// so that unread request bytes do not reset the connection before the
// client has read our reply.
asio::awaitable<void> linger_close(tcp::socket& socket, SocketDeadline& deadline) {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  deadline.arm(LINGER_TIME_LIMIT);
  std::array<char, READ_CHUNK> scratch;
  for (;;) {
    auto read = co_await socket.async_read_some(asio::buffer(scratch), as_result);
    if (std::get<0>(read)) break;
  }
  deadline.disarm();
  socket.close(ignored);
}

// True when the client has sent nothing we have not read: closing then
// cannot reset the connection under the reply, so no lingering is needed.
bool all_read(tcp::socket& socket, const beast::flat_buffer& buffer) {
  beast::error_code ec;
  const std::size_t waiting = socket.available(ec);
  return buffer.size() == 0 && !ec && waiting == 0;
}

asio::awaitable<bool> send(tcp::socket& socket, const std::string& bytes) {
  auto written = co_await asio::async_write(socket, asio::buffer(bytes), as_result);
  co_return !std::get<0>(written);
}

// True for the errors of the HTTP layer (framing, limits, the client's end
// inside a message), false for those of the socket and for the time limit.
bool is_http_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

}  // namespace

// GCC 12 mishandles temporaries inside co_await expressions (they can be
// destroyed twice), so every awaited call below takes named values only.
asio::awaitable<void> serve_http1_connection(tcp::socket socket, beast::flat_buffer buffer, CoreControl& core,
                                             const ActionRunner& run_blocking) {
  const auto executor = co_await asio::this_coro::executor;
  SocketDeadline deadline(socket, executor);
  // Every read takes at most one chunk, and only while what waits in the
  // buffer is within the head limit; the bound makes that a rule.
  buffer.max_size(MAX_READ_BUFFER);
  std::string reply_head;
  // The fields of each request live here: a usual head allocates nothing.
  HeadArena head_arena;
  for (;;) {
    // Between requests the connection may stay idle as long as it likes.
    if (buffer.size() == 0) {
      auto read = co_await socket.async_read_some(buffer.prepare(READ_CHUNK), as_result);
      if (std::get<0>(read)) co_return;
      buffer.commit(std::get<1>(read));
    }

    HeadParser<http::empty_body> head_parser(std::piecewise_construct, std::make_tuple(),
                                             std::make_tuple(HeadAllocator<char>(head_arena)));
    head_parser.header_limit(MAX_HEAD_SIZE);
    // The body limit applies where a body is read, not to the head.
    head_parser.body_limit(boost::none);
    // A head that came whole is parsed where it lies; one still arriving
    // must be complete within the head time limit.
    beast::error_code read_error;
    std::size_t head_size = head_parser.put(buffer.data(), read_error);
    buffer.consume(head_size);
    if (read_error == http::error::need_more) {
      deadline.arm(HEAD_TIME_LIMIT);
      auto head_read = co_await http::async_read_header(socket, buffer, head_parser, as_result);
      deadline.disarm();
      read_error = std::get<0>(head_read);
      head_size += std::get<1>(head_read);
    }
    // The parser applies its limit to the start line and to the fields
    // apart, depending on how the head arrived; the whole head counts.
    if (!read_error && head_size > MAX_HEAD_SIZE) read_error = http::error::header_limit;
    if (read_error) {
      // Malformed or oversized heads are answered, then the connection
      // closes; a timeout or a vanished client just closes.
      if (is_http_error(read_error) && read_error != http::error::end_of_stream &&
          read_error != http::error::partial_message) {
        const Reply refusal = http_refusal(read_error == http::error::header_limit ? HttpRefusal::head_too_large
                                                                                  : HttpRefusal::malformed);
        const std::string bytes = http1_reply_bytes(refusal, 1, false, true);
        const bool sent = co_await send(socket, bytes);
        if (sent) co_await linger_close(socket, deadline);
      }
      co_return;
    }

    const auto& request = head_parser.get();
    const unsigned minor_version = request.version() == 10 ? 0 : 1;
    const bool head_request = request.method() == http::verb::head;
    bool keep_alive = request.version() == 11 && head_parser.keep_alive();
    bool body_pending = !head_parser.is_done();
    // Chunked framing waiting for its end counts against the head limit,
    // together with the head: the trailer fields are more head.
    const std::size_t framing_allowance = MAX_HEAD_SIZE - head_size;
    const Http1Head fields = read_http1_head(request);
    const RouteChoice route = fields.framing_refused ? RouteChoice{} : choose_route(fields.head);
    Dispatch outcome = http_refusal(HttpRefusal::malformed);
    if (fields.framing_refused) keep_alive = false;
    else if (!route.reads_body) outcome = dispatch_request(route, nullptr, core);

    if (route.reads_body) {
      // A declared length over the limit is refused without reading; a
      // chunked body is cut off by the parser's own limit.
      const auto declared = head_parser.content_length();
      const bool too_large = declared && *declared > MAX_START_BODY;
      if (expects_continue(request) && minor_version == 1 && !too_large) {
        const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        const bool sent = co_await send(socket, go_on);
        if (!sent) co_return;
      }
      HeadParser<http::string_body> body_parser(std::move(head_parser));
      body_parser.body_limit(MAX_START_BODY);
      beast::error_code body_error = http::error::body_limit;
      if (!too_large) {
        body_error = co_await read_request_body(socket, buffer, body_parser, deadline, READ_CHUNK,
                                                framing_allowance, BODY_BYTE_TIME_LIMIT);
      }
      // A stalled or broken connection ends without a reply.
      if (body_error && !is_http_error(body_error)) co_return;
      BodyResult body =
          body_error == http::error::body_limit ? BodyResult(boost::system::in_place_error, BODY_TOO_LARGE)
          : body_error ? BodyResult(boost::system::in_place_error, body_error.message())
                       : BodyResult(boost::system::in_place_value, std::move(body_parser.get().body()));
      // After a failed read the position in the stream is lost, and the
      // rest of the body may still be on its way.
      if (body_error) keep_alive = false;
      body_pending = body_error.failed();
      outcome = dispatch_request(route, &body, core);
    } else if (body_pending && expects_continue(request)) {
      // The client waits for our word before it sends the body it
      // announced; having refused it, we cannot tell what comes next.
      keep_alive = false;
    } else if (body_pending && keep_alive) {
      // A body no route reads is dropped before the reply, so that the
      // reply can say whether the connection stays open. One declared over
      // the limit is not read at all.
      const auto declared = head_parser.content_length();
      beast::error_code body_error = http::error::body_limit;
      if (!declared || *declared <= MAX_START_BODY) {
        HeadParser<DiscardedBody> discard(std::move(head_parser));
        discard.body_limit(MAX_START_BODY);
        body_error = co_await read_request_body(socket, buffer, discard, deadline, READ_CHUNK, framing_allowance,
                                                BODY_BYTE_TIME_LIMIT);
      }
      if (body_error && !is_http_error(body_error)) co_return;
      // Past the limit the route still answers; broken framing is
      // answered by the HTTP layer, and no route runs.
      if (body_error && body_error != http::error::body_limit) outcome = http_refusal(HttpRefusal::malformed);
      keep_alive = !body_error;
      body_pending = body_error.failed();
    }

    Reply reply;
    if (auto* action = std::get_if<BlockingAction>(&outcome)) {
      BlockingAction work = std::move(*action);
      reply = co_await run_action(std::move(work), run_blocking);
    } else {
      reply = std::move(std::get<Reply>(outcome));
    }
    // The head as for HEAD (the body's length, no body), then the body
    // straight from the reply: one write, no copy of the body.
    reply_head.clear();
    append_http1_reply(reply_head, reply, minor_version, true, !keep_alive);
    const std::string_view reply_body = head_request ? std::string_view() : reply.body_text();
    const std::array<asio::const_buffer, 2> parts = {asio::buffer(reply_head), asio::buffer(reply_body)};
    auto written = co_await asio::async_write(socket, parts, as_result);
    if (std::get<0>(written)) co_return;

    if (!keep_alive) {
      if (body_pending || !all_read(socket, buffer)) {
        co_await linger_close(socket, deadline);
      } else {
        beast::error_code ignored;
        socket.close(ignored);
      }
      co_return;
    }
  }
}

}  // namespace hub
