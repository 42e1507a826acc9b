// Threads for blocking work (the start and stop actions), created on demand
// up to a bound, so that blocked actions never hold the worker threads that
// serve the other requests. The threads that starts may hold are bounded far
// below it (the process slot's MAX_STARTS_HOLDING_THREADS), so that a stop
// always finds a thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "api/action_runner.h"

namespace hub {

inline constexpr std::size_t MAX_BLOCKING_THREADS = 512;

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = MAX_BLOCKING_THREADS);
  ~BlockingPool();  // finishes the queued tasks, then joins
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `task` on an idle thread, a new one while fewer than the bound
  // exist, or else queued for the next thread that frees up.
  void submit(std::function<void()> task);

 private:
  void run_worker();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The action's reply, or a text reply with the message of whatever it threw.
Reply run_caught(const BlockingAction& action);

// An ActionRunner that runs actions on `pool`; an action that throws is
// answered by run_caught.
ActionRunner pool_action_runner(BlockingPool& pool);

// The pool of the service process.
BlockingPool& service_blocking_pool();

}  // namespace hub
