#include "http/http2_connection.h"

#include <array>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/http2_session.h"

namespace hub {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The transport of one session. Everything here runs on the connection's
// worker, one handler at a time; the read loop, the write in flight and the
// time limits each hold a reference, so the state lives until the last of
// them has finished.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, asio::any_io_executor executor, TrackedConnection& tracked)
      : socket_(std::move(socket)),
        executor_(std::move(executor)),
        tracked_(&tracked),
        settings_timer_(executor_),
        deadline_timer_(executor_),
        closed_signal_(executor_) {}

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
    // Writes go out directly first (see start_write). The listener has
    // made the socket non-blocking already; others (tests) may not have.
    if (!socket_.non_blocking()) {
      boost::system::error_code ec;
      socket_.non_blocking(true, ec);
      if (ec) return ec;
    }
    // Frames of many streams go out in many writes: none waits for an
    // acknowledgement of the one before.
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    auto created = Http2Session::create(core, std::move(on_worker));
    if (!created) return created.error();
    session_ = std::move(*created);

    settings_timer_.expires_after(HTTP2_SETTINGS_TIME_LIMIT);
    settings_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && !self->session_->preface_received()) self->close();
    });
    return {};
  }

  // The serving has ended: what is left of this state (handlers that find
  // it closed) no longer reports to the bound.
  void untrack() { tracked_ = nullptr; }

  // Closed for the connection bound while no stream is open: GOAWAY
  // NO_ERROR goes first, then the connection ends as the session finishes.
  void end_idle() {
    if (closed_) return;
    session_->end_idle();
    write_pending();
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
    if (closed_) return;
    if (!writing_ && !start_write()) return;
    if (tracked_ != nullptr) tracked_->set_busy(!session_->preface_received() || session_->open_streams() > 0);
    watch_deadlines();
  }

  // False once closed. What the socket takes at once goes out without
  // waiting, and the next batch is drained in the same turn; only the rest
  // of a batch the socket would not take waits for it.
  bool start_write() {
    for (;;) {
      const std::uint64_t reply_bytes_before = session_->reply_bytes_out();
      try {
        if (session_->drain(write_buffer_)) {
          close();
          return false;
        }
      } catch (...) {
        close();
        return false;
      }
      if (write_buffer_.empty()) {
        if (write_buffer_.capacity() > HTTP2_KEPT_WRITE_BUFFER) std::string().swap(write_buffer_);
        // After the client's end nothing more can come in: once no reply is
        // to come, what the windows hold back stays unsent.
        if (session_->finished() || (peer_ended_ && !session_->replies_pending())) close();
        return !closed_;
      }
      batch_carries_reply_ = session_->reply_bytes_out() != reply_bytes_before;
      last_write_progress_ = std::chrono::steady_clock::now();
      boost::system::error_code ec;
      written_ = socket_.write_some(asio::buffer(write_buffer_), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        close();
        return false;
      }
      if (written_ > 0 && batch_carries_reply_) last_reply_write_ = last_write_progress_;
      if (written_ < write_buffer_.size()) {
        writing_ = true;
        write_some();
        return true;
      }
    }
  }

  // One write of what is left of the batch: each one that takes bytes is
  // progress for the stall limit.
  void write_some() {
    socket_.async_write_some(
        asio::buffer(write_buffer_.data() + written_, write_buffer_.size() - written_),
        asio::bind_executor(executor_, [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          if (ec) {
            self->writing_ = false;
            self->close();
            return;
          }
          self->last_write_progress_ = std::chrono::steady_clock::now();
          if (self->batch_carries_reply_) self->last_reply_write_ = self->last_write_progress_;
          self->written_ += n;
          if (self->written_ < self->write_buffer_.size()) {
            self->write_some();
            return;
          }
          self->writing_ = false;
          self->write_pending();
        }));
  }

  // When the output stall limit runs out, if nothing moves before.
  std::optional<std::chrono::steady_clock::time_point> output_deadline() const {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (writing_) deadline = last_write_progress_ + REPLY_STALL_LIMIT;
    if (session_->replies_unsent()) {
      const auto reply = std::max(session_->reply_progress(), last_reply_write_) + REPLY_STALL_LIMIT;
      deadline = deadline ? std::min(*deadline, reply) : reply;
    }
    return deadline;
  }

  // Keeps the one timer armed for the earliest limit. A timer armed earlier
  // than needed stays: it fires, finds the limit moved, and arms again, so
  // a busy connection sets a timer about once per limit, not per request.
  void watch_deadlines() {
    if (closed_) return;
    auto deadline = output_deadline();
    if (auto stream = session_->stream_deadline(); stream && (!deadline || *stream < *deadline)) deadline = stream;
    if (!deadline || (deadline_armed_ && deadline_at_ <= *deadline)) return;
    deadline_armed_ = true;
    deadline_at_ = *deadline;
    deadline_timer_.expires_at(*deadline);
    deadline_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->on_deadline();
    });
  }

  void on_deadline() {
    deadline_armed_ = false;
    if (closed_) return;
    const auto now = std::chrono::steady_clock::now();
    if (auto output = output_deadline(); output && *output <= now) {
      close();  // the client takes nothing: nothing more is sent
      return;
    }
    if (auto stream = session_->stream_deadline(); stream && *stream <= now) session_->expire_stalled_streams();
    write_pending();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    settings_timer_.cancel();
    deadline_timer_.cancel();
    closed_signal_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::any_io_executor executor_;
  TrackedConnection* tracked_;  // until untrack()
  asio::steady_timer settings_timer_;
  asio::steady_timer deadline_timer_;  // the stream byte limit and the output stall limit
  bool deadline_armed_ = false;
  std::chrono::steady_clock::time_point deadline_at_{};
  asio::steady_timer closed_signal_;  // waited on after the client's end, cancelled by close()
  std::unique_ptr<Http2Session> session_;
  std::string write_buffer_;  // the bytes of the write in flight
  std::size_t written_ = 0;   // of write_buffer_
  bool batch_carries_reply_ = false;  // write_buffer_ holds reply body bytes
  std::chrono::steady_clock::time_point last_write_progress_{};  // a write began or took bytes
  std::chrono::steady_clock::time_point last_reply_write_{};     // a write took reply bytes
  bool writing_ = false;
  bool peer_ended_ = false;  // the client's end has been read
  bool closed_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2_connection(tcp::socket socket, std::string already_read, CoreControl& core,
                                             const ActionRunner& run_blocking, TrackedConnection& tracked) {
  // Named values only in awaited calls (see http1_session.cpp).
  try {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(executor), tracked);
    struct Untrack {
      Http2Connection& connection;
      ~Untrack() { connection.untrack(); }
    } untrack{*connection};
    if (connection->start(core, run_blocking)) co_return;
    const TrackedConnection::CloserScope closer(tracked, [weak = std::weak_ptr<Http2Connection>(connection)] {
      if (auto self = weak.lock()) self->end_idle();
    });
    co_await connection->read_loop(std::move(already_read));
  } catch (...) {
    // Out of memory in this connection: it ends, the others go on.
  }
}

}  // namespace hub
