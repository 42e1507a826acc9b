#include "http/connection.h"

#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/http1_session.h"
#include "http/http2_connection.h"
#include "http/socket_deadline.h"

namespace hub {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::string_view CLIENT_PREFACE("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
constexpr std::size_t FIRST_READ_SIZE = 4096;

std::string_view contents(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, CoreControl& core,
                                       const ActionRunner& run_blocking, TrackedConnection& tracked) {
  beast::flat_buffer buffer;
  {
    // Idle until its first byte; the bound may close it meanwhile.
    const TrackedConnection::CloserScope closer(tracked, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    const auto executor = co_await asio::this_coro::executor;
    SocketDeadline deadline(socket, executor);
    // Read until the bytes can no longer be the start of the preface, or are
    // all of it. The wait for the first byte has no limit, as for any idle
    // connection; once the preface has begun it must arrive in time,
    // counted from its first byte (set again for every read, the limit would
    // give a client that sends a byte at a time that long for each byte).
    bool preface_begun = false;
    while (buffer.size() < CLIENT_PREFACE.size() && CLIENT_PREFACE.starts_with(contents(buffer))) {
      if (buffer.size() > 0 && !preface_begun) {
        deadline.arm(PREFACE_TIME_LIMIT);
        preface_begun = true;
        tracked.set_busy(true);
      }
      // Read as much as has come: the bytes after the preface, or the rest of
      // an HTTP/1 head, are kept for the session that takes the connection.
      const auto space = buffer.prepare(FIRST_READ_SIZE);
      auto read = co_await socket.async_read_some(space, asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(read)) co_return;
      buffer.commit(std::get<1>(read));
    }
  }

  if (contents(buffer).starts_with(CLIENT_PREFACE)) {
    // Named values only in awaited calls (see http1_session.cpp).
    std::string already_read(contents(buffer));
    co_await serve_http2_connection(std::move(socket), std::move(already_read), core, run_blocking, tracked);
  } else {
    co_await serve_http1_connection(std::move(socket), std::move(buffer), core, run_blocking, tracked);
  }
}

}  // namespace hub
