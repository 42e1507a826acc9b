// A time limit on a socket's operations: when it runs out, the operations
// in progress end with operation_aborted. Armed only where a limit applies,
// so that a request read in one piece costs no timer at all.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace hub {

class SocketDeadline {
 public:
  // `executor` must be the one the socket's operations complete on (the
  // connection's worker), so that the expiry never races with them.
  SocketDeadline(boost::asio::ip::tcp::socket& socket, const boost::asio::any_io_executor& executor)
      : timer_(executor), state_(std::make_shared<State>(State{&socket, 0})) {}
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;
  ~SocketDeadline() {
    state_->socket = nullptr;
    disarm();
  }

  void arm(std::chrono::steady_clock::duration limit) {
    disarm();
    armed_ = true;
    timer_.expires_after(limit);
    // An expiry already queued when the limit was disarmed or set again
    // belongs to an earlier generation and does nothing.
    timer_.async_wait([state = state_, generation = state_->generation](const boost::system::error_code& ec) {
      if (ec || generation != state->generation || !state->socket) return;
      boost::system::error_code ignored;
      state->socket->cancel(ignored);
    });
  }

  void disarm() {
    ++state_->generation;
    if (!armed_) return;
    armed_ = false;
    timer_.cancel();
  }

 private:
  struct State {
    boost::asio::ip::tcp::socket* socket;
    unsigned generation;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
  bool armed_ = false;
};

}  // namespace hub
