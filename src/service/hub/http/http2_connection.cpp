#include "http/http2_connection.h"

#include <array>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/http2_session.h"

namespace hub {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The transport of one session. Everything here runs on the connection's
// worker, one handler at a time; the read loop, the write in flight and the
// time limit each hold a reference, so the state lives until the last of
// them has finished.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, asio::any_io_executor executor)
      : socket_(std::move(socket)), executor_(std::move(executor)), settings_timer_(executor_), closed_signal_(executor_) {}

  boost::system::error_code start(CoreControl& core, const ActionRunner& run_blocking) {
    // Replies of blocking actions come back on any thread: move them onto
    // the connection's worker, then send what they produced.
    ActionRunner on_worker = [&run_blocking, executor = executor_, weak = weak_from_this()](
                                  BlockingAction action, std::function<void(Reply)> done) {
      run_blocking(std::move(action), [executor, weak, done = std::move(done)](Reply reply) {
        asio::post(executor, [weak, done, reply = std::move(reply)]() mutable {
          if (auto self = weak.lock()) {
            done(std::move(reply));
            self->write_pending();
          }
        });
      });
    };
    auto created = Http2Session::create(core, std::move(on_worker));
    if (!created) return created.error();
    session_ = std::move(*created);

    settings_timer_.expires_after(HTTP2_SETTINGS_TIME_LIMIT);
    settings_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && !self->session_->preface_received()) self->close();
    });
    return {};
  }

  asio::awaitable<void> read_loop(std::string already_read) {
    if (!consume(already_read)) co_return;
    std::array<char, HTTP2_READ_CHUNK> buffer;
    for (;;) {
      const auto space = asio::buffer(buffer);
      auto read = co_await socket_.async_read_some(space, asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(read) == asio::error::eof) break;
      if (std::get<0>(read)) {
        close();
        co_return;
      }
      if (!consume({buffer.data(), std::get<1>(read)})) co_return;
    }
    // The client has said all it will: what it asked is still answered, and
    // this keeps the connection alive until that is done and it has closed.
    peer_ended_ = true;
    write_pending();
    if (closed_) co_return;
    closed_signal_.expires_at(asio::steady_timer::time_point::max());
    auto closed = co_await closed_signal_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)closed;
  }

 private:
  // Feeds received bytes and sends what they caused. False once closed.
  bool consume(std::string_view bytes) {
    if (closed_) return false;
    if (session_->feed(bytes)) {
      close();  // a bad preface or a broken session: nothing more is sent
      return false;
    }
    if (session_->preface_received()) settings_timer_.cancel();
    write_pending();
    return !closed_;
  }

  // Starts the next write unless one is in flight; closes once the session
  // has nothing more to say or hear.
  void write_pending() {
    if (closed_ || writing_) return;
    try {
      if (session_->drain(write_buffer_)) {
        close();
        return;
      }
    } catch (...) {
      close();
      return;
    }
    if (write_buffer_.empty()) {
      if (write_buffer_.capacity() > HTTP2_KEPT_WRITE_BUFFER) std::string().swap(write_buffer_);
      // After the client's end nothing more can come in: once no reply is
      // to come, what the windows hold back stays unsent.
      if (session_->finished() || (peer_ended_ && !session_->replies_pending())) close();
      return;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(write_buffer_),
                      asio::bind_executor(executor_, [self = shared_from_this()](boost::system::error_code ec,
                                                                                 std::size_t) {
                        self->writing_ = false;
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->write_pending();
                      }));
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    settings_timer_.cancel();
    closed_signal_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::any_io_executor executor_;
  asio::steady_timer settings_timer_;
  asio::steady_timer closed_signal_;  // waited on after the client's end, cancelled by close()
  std::unique_ptr<Http2Session> session_;
  std::string write_buffer_;  // the bytes of the write in flight
  bool writing_ = false;
  bool peer_ended_ = false;  // the client's end has been read
  bool closed_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2_connection(tcp::socket socket, std::string already_read, CoreControl& core,
                                             const ActionRunner& run_blocking) {
  // Named values only in awaited calls (see http1_session.cpp).
  try {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(executor));
    if (connection->start(core, run_blocking)) co_return;
    co_await connection->read_loop(std::move(already_read));
  } catch (...) {
    // Out of memory in this connection: it ends, the others go on.
  }
}

}  // namespace hub
