#include "http/http1_session.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>

#include "ascii_case.h"
#include "http/http1_body.h"
#include "http/http1_head_step.h"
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

// What the steps of one connection share.
struct Connection {
  tcp::socket& socket;
  beast::flat_buffer& buffer;
  SocketDeadline& deadline;
  TrackedConnection& tracked;  // idle while it waits for a head
  // The fields of each request live here: a usual head allocates nothing.
  HeadArena head_arena;
  std::string reply_head;
  bool written = false;  // a write has gone out on the connection
  bool no_delay = false;
};

// One request on its way through the steps.
struct Exchange {
  unsigned minor_version = 1;
  bool head_request = false;
  bool keep_alive = false;       // the connection serves on after the reply
  bool body_unread = false;      // bytes of the request may still be on their way
  bool framing_refused = false;  // answered by the HTTP layer's 400, no route
  std::size_t framing_allowance = 0;
  RouteChoice route;
};

// True for the errors of the HTTP layer (framing, limits, the client's end
// inside a message), false for those of the socket and for the time limit.
bool is_http_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

asio::awaitable<bool> read_some(Connection& c) {
  const auto space = c.buffer.prepare(HTTP1_READ_CHUNK);
  auto read = co_await c.socket.async_read_some(space, as_result);
  if (std::get<0>(read)) co_return false;
  c.buffer.commit(std::get<1>(read));
  co_return true;
}

// The first write of a connection goes out at once anyway: Nagle's
// algorithm holds back only what follows data not yet acknowledged. So the
// socket is made to send without delay only before a write that follows
// another (the next reply, or the rest of one the socket did not take at
// once), which a client that connects once per request never makes.
void send_without_delay(Connection& c) {
  if (c.no_delay) return;
  beast::error_code ignored;
  c.socket.set_option(tcp::no_delay(true), ignored);
  c.no_delay = true;
}

// Sends all of `parts`. What the socket takes at once goes without a timer;
// after that each write must take a byte within the progress limit, so a
// client that reads nothing cannot hold the reply for good.
asio::awaitable<bool> send(Connection& c, std::span<const asio::const_buffer> parts) {
  beast::buffers_suffix<std::span<const asio::const_buffer>> rest(parts);
  beast::error_code ec;
  if (c.written) send_without_delay(c);
  c.written = true;
  rest.consume(c.socket.write_some(rest, ec));
  if (ec && ec != asio::error::would_block) co_return false;
  if (asio::buffer_size(rest) > 0) send_without_delay(c);
  while (asio::buffer_size(rest) > 0) {
    c.deadline.arm(REPLY_STALL_LIMIT);
    auto written = co_await c.socket.async_write_some(rest, as_result);
    c.deadline.disarm();
    if (std::get<0>(written)) co_return false;
    rest.consume(std::get<1>(written));
  }
  co_return true;
}

asio::awaitable<bool> send(Connection& c, std::string_view bytes) {
  const std::array<asio::const_buffer, 1> parts = {asio::buffer(bytes)};
  const std::span<const asio::const_buffer> all(parts);
  co_return co_await send(c, all);
}

// Ends our side, then reads what the client still sends for a short while,
// so that unread request bytes do not reset the connection before the
// client has read our reply.
asio::awaitable<void> linger_close(Connection& c) {
  beast::error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  c.deadline.arm(LINGER_TIME_LIMIT);
  std::array<char, HTTP1_READ_CHUNK> scratch;
  for (;;) {
    auto read = co_await c.socket.async_read_some(asio::buffer(scratch), as_result);
    if (std::get<0>(read)) break;
  }
  c.deadline.disarm();
  c.socket.close(ignored);
}

// True when the client has sent nothing we have not read: closing then
// cannot reset the connection under the reply, so no lingering is needed.
bool all_read(Connection& c) {
  beast::error_code ec;
  const std::size_t waiting = c.socket.available(ec);
  return c.buffer.size() == 0 && !ec && waiting == 0;
}

// --- the steps ----------------------------------------------------------------

// Reads the next head; nothing when the connection ended without one (the
// client left, or its head ran out of time). Between requests the
// connection may stay idle as long as it likes; a head that has begun must
// be complete within the head time limit.
asio::awaitable<std::optional<HeadStatus>> read_head(Connection& c, Http1HeadParser& parser,
                                                     std::size_t& head_size) {
  if (c.buffer.size() == 0) {
    c.tracked.set_busy(false);
    const bool arrived = co_await read_some(c);
    if (!arrived) co_return std::nullopt;
  }
  c.tracked.set_busy(true);
  HeadStatus status = take_head(parser, c.buffer, head_size);
  if (status != HeadStatus::need_more) co_return status;
  c.deadline.arm(HEAD_TIME_LIMIT);
  bool arrived = true;
  while (status == HeadStatus::need_more && arrived) {
    arrived = co_await read_some(c);
    if (arrived) status = take_head(parser, c.buffer, head_size);
  }
  c.deadline.disarm();
  if (status == HeadStatus::need_more) co_return std::nullopt;
  co_return status;
}

// A malformed or oversized head is answered, then the connection closes.
asio::awaitable<void> refuse_head(Connection& c, HeadStatus status) {
  const std::string bytes = http1_reply_bytes(head_refusal(status), 1, false, true);
  const bool sent = co_await send(c, bytes);
  if (sent) co_await linger_close(c);
}

// What the head says of the request, and the route that takes it.
Exchange understand_head(const Http1HeadParser& parser, std::size_t head_size) {
  const auto& request = parser.get();
  Exchange exchange;
  exchange.minor_version = request.version() == 10 ? 0 : 1;
  exchange.head_request = request.method() == http::verb::head;
  exchange.keep_alive = request.version() == 11 && parser.keep_alive();
  exchange.body_unread = !parser.is_done();
  // Chunked framing counts against the head limit, together with the head:
  // the trailer fields are more head.
  exchange.framing_allowance = MAX_HEAD_SIZE - head_size;
  const Http1Head fields = read_http1_head(request);
  exchange.framing_refused = fields.framing_refused;
  if (fields.framing_refused) {
    exchange.keep_alive = false;
  } else {
    exchange.route = choose_route(fields.head);
  }
  return exchange;
}

bool expects_continue(const Http1HeadParser& parser) {
  const auto& request = parser.get();
  auto expect = request.find(http::field::expect);
  return request.version() == 11 && expect != request.end() &&
         equals_ignoring_ascii_case(expect->value(), "100-continue");
}

// The body step of a route that reads it: 100 Continue when asked for, then
// the body whole within its limits, or the description of why it could not
// be read. Nothing when the connection ends without a reply (stalled,
// broken).
asio::awaitable<std::optional<BodyResult>> read_body(Connection& c, Http1HeadParser& head_parser,
                                                     Exchange& exchange) {
  // A declared length over the limit is refused without reading; a chunked
  // body is cut off by the parser's own limit.
  const auto declared = head_parser.content_length();
  const bool too_large = declared && *declared > MAX_START_BODY;
  if (expects_continue(head_parser) && !too_large) {
    const std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    const bool sent = co_await send(c, go_on);
    if (!sent) co_return std::nullopt;
  }
  Http1Parser<http::string_body> parser(std::move(head_parser));
  parser.body_limit(MAX_START_BODY);
  beast::error_code error = http::error::body_limit;
  if (!too_large)
    error = co_await read_request_body(c.socket, c.buffer, parser, c.deadline, exchange.framing_allowance,
                                       BODY_BYTE_TIME_LIMIT);
  if (error && !is_http_error(error)) co_return std::nullopt;
  // After a failed read the position in the stream is lost, and the rest
  // of the body may still be on its way.
  if (error) exchange.keep_alive = false;
  exchange.body_unread = error.failed();
  if (error == http::error::body_limit) co_return BodyResult(boost::system::in_place_error, BODY_TOO_LARGE);
  if (error) co_return BodyResult(boost::system::in_place_error, error.message());
  co_return BodyResult(boost::system::in_place_value, std::move(parser.get().body()));
}

// The body step of every other request: its answer never waits for a body.
// A body that arrived whole with the head is dropped and the connection
// serves on; any other ends the connection after the reply, which says so.
// Framing seen to be broken here is refused by the HTTP layer.
void drop_body(Connection& c, Http1HeadParser& head_parser, Exchange& exchange) {
  if (!exchange.body_unread || !exchange.keep_alive) return;
  Http1Parser<DiscardedBody> parser(std::move(head_parser));
  parser.body_limit(MAX_START_BODY);
  const beast::error_code error = take_body(parser, c.buffer, exchange.framing_allowance);
  exchange.body_unread = error.failed();
  exchange.keep_alive = !error;
  if (error && error != http::error::need_more && error != http::error::body_limit) exchange.framing_refused = true;
}

// The request's answer: its route's, with the body when the route reads
// one, or the HTTP layer's 400 for framing it refused.
Dispatch dispatch(const Exchange& exchange, const BodyResult* body, CoreControl& core) {
  if (exchange.framing_refused) return http_refusal(HttpRefusal::malformed);
  return dispatch_request(exchange.route, body, core);
}

// The route's blocking action runs off the worker; any other reply is ready.
asio::awaitable<Reply> run_route_action(Dispatch& outcome, const ActionRunner& run_blocking) {
  if (auto* action = std::get_if<BlockingAction>(&outcome)) {
    BlockingAction work = std::move(*action);
    co_return co_await run_action(std::move(work), run_blocking);
  }
  co_return std::move(std::get<Reply>(outcome));
}

// The head as for HEAD (the body's length, no body), then the body straight
// from the reply: one write, no copy of the body.
asio::awaitable<bool> write_reply(Connection& c, const Exchange& exchange, const Reply& reply) {
  c.reply_head.clear();
  append_http1_reply(c.reply_head, reply, exchange.minor_version, true, !exchange.keep_alive);
  const std::string_view body = exchange.head_request ? std::string_view() : reply.body_text();
  const std::array<asio::const_buffer, 2> parts = {asio::buffer(c.reply_head), asio::buffer(body)};
  const std::span<const asio::const_buffer> all(parts);
  co_return co_await send(c, all);
}

// After a closing reply: linger while the client may still send.
asio::awaitable<void> close(Connection& c, const Exchange& exchange) {
  if (exchange.body_unread || !all_read(c)) {
    co_await linger_close(c);
  } else {
    beast::error_code ignored;
    c.socket.close(ignored);
  }
}

}  // namespace

// GCC 12 mishandles temporaries inside co_await expressions (they can be
// destroyed twice), so every awaited call here takes named values only.
asio::awaitable<void> serve_http1_connection(tcp::socket socket, beast::flat_buffer buffer, CoreControl& core,
                                             const ActionRunner& run_blocking, TrackedConnection& tracked) {
  const auto executor = co_await asio::this_coro::executor;
  SocketDeadline deadline(socket, executor);
  // Every read takes at most one chunk, and only while what waits in the
  // buffer is within the head limit; the bound makes that a rule.
  buffer.max_size(MAX_READ_BUFFER);
  // Replies go out by a direct write first (see send). The listener has
  // made the socket non-blocking already; others (tests) may not have.
  beast::error_code ignored;
  if (!socket.non_blocking()) socket.non_blocking(true, ignored);
  // Closed by the bound only while it waits for a head.
  const TrackedConnection::CloserScope closer(tracked, [&socket] {
    beast::error_code error;
    socket.close(error);
  });
  Connection c{socket, buffer, deadline, tracked, {}, {}};
  for (;;) {
    Http1HeadParser parser = make_head_parser(c.head_arena);
    std::size_t head_size = 0;
    const std::optional<HeadStatus> head = co_await read_head(c, parser, head_size);
    if (!head) co_return;
    if (*head != HeadStatus::complete) {
      co_await refuse_head(c, *head);
      co_return;
    }
    // The head says which route takes the request.
    Exchange exchange = understand_head(parser, head_size);
    // Its body is read when the route reads one, dropped otherwise.
    std::optional<BodyResult> body;
    if (exchange.route.reads_body) {
      body = co_await read_body(c, parser, exchange);
      if (!body) co_return;
    } else {
      drop_body(c, parser, exchange);
    }
    // The route answers once; its blocking action runs off the worker.
    Dispatch outcome = dispatch(exchange, body ? &*body : nullptr, core);
    const Reply reply = co_await run_route_action(outcome, run_blocking);
    const bool written = co_await write_reply(c, exchange, reply);
    if (!written) co_return;
    if (!exchange.keep_alive) {
      co_await close(c, exchange);
      co_return;
    }
  }
}

}  // namespace hub
