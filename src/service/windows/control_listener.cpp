/*
 * Opens the control listener in a coroutine loop that sorts each error into passing or final,
 * tells the caller's callback about it, and waits on a timer between attempts, so the executor's
 * thread is free meanwhile.
 */
#include "windows/control_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/listener.h"

namespace windows_host {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

}  // namespace

bool bind_may_succeed_later(const boost::system::error_code& error) {
  return error == asio::error::address_in_use || error == asio::error::access_denied;
}

asio::awaitable<boost::system::result<tcp::acceptor>> bind_control_listener(BindAttemptFailed attempt_failed) {
  const auto executor = co_await asio::this_coro::executor;
  const tcp::endpoint endpoint = hub::control_endpoint();
  const auto deadline = std::chrono::steady_clock::now() + BIND_RETRY_LIMIT;
  asio::steady_timer pause(executor);
  for (unsigned attempt = 1;; ++attempt) {
    auto acceptor = hub::open_control_listener(executor, endpoint);
    if (acceptor) co_return acceptor;
    // The coming pause is counted in: with 10 s and 100 ms, a failure at 9.95 s is the last, since
    // 10.05 s would pass the deadline.
    const bool last = !bind_may_succeed_later(acceptor.error()) ||
                      std::chrono::steady_clock::now() + BIND_RETRY_PAUSE > deadline;
    attempt_failed(attempt, acceptor.error(), last);
    if (last) co_return acceptor;
    pause.expires_after(BIND_RETRY_PAUSE);
    // as_tuple hands back the wait's error as a value, ignored here, instead of throwing it.
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace windows_host
