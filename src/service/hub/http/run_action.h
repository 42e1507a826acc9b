// Awaits a blocking route action run through an ActionRunner; the coroutine
// resumes on its own executor.
#pragma once

#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/action_runner.h"

namespace hub {

inline boost::asio::awaitable<Reply> run_action(BlockingAction action, const ActionRunner& runner) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Reply)>(
      [&](auto handler) {
        // std::function wants a copyable callable; the handler is move-only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        runner(std::move(action), [shared, executor](Reply reply) {
          boost::asio::post(executor, [shared, reply = std::move(reply)]() mutable { (*shared)(std::move(reply)); });
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace hub
