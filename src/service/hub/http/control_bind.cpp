/*
 * Retries the opening of the control listener in a coroutine, sleeping on a timer between attempts
 * so that the executor's thread stays free for other work.
 */
#include "http/control_bind.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/listener.h"

namespace hub {

namespace asio = boost::asio;
using asio::ip::tcp;

bool bind_may_succeed_later(const boost::system::error_code& error) {
  return error == asio::error::address_in_use || error == asio::error::access_denied;
}

asio::awaitable<boost::system::result<tcp::acceptor>> bind_control_listener(BindRetryNotice on_retry) {
  const auto executor = co_await asio::this_coro::executor;
  const tcp::endpoint endpoint = control_endpoint();
  const auto deadline = std::chrono::steady_clock::now() + BIND_RETRY_LIMIT;
  asio::steady_timer pause(executor);
  for (;;) {
    auto acceptor = open_control_listener(executor, endpoint);
    // The coming pause is counted in, so no sleep runs past the deadline: with 10 s and 100 ms, a
    // failure at 9.95 s is returned at once, without a notice.
    if (acceptor || !bind_may_succeed_later(acceptor.error()) ||
        std::chrono::steady_clock::now() + BIND_RETRY_PAUSE > deadline)
      co_return acceptor;
    if (on_retry) on_retry(acceptor.error());
    pause.expires_after(BIND_RETRY_PAUSE);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace hub
