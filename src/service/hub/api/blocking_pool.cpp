#include "api/blocking_pool.h"

#include <exception>
#include <system_error>

namespace hub {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void BlockingPool::submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size() || threads_.size() >= max_threads_) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this] { run_worker(); });
  } catch (const std::system_error&) {
    // No thread to be had: with none at all, run the task here rather than
    // leave it queued for ever; otherwise a running thread will take it.
    if (threads_.empty()) {
      auto inline_task = std::move(tasks_.back());
      tasks_.pop_back();
      lock.unlock();
      inline_task();
    }
  }
}

void BlockingPool::run_worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;  // stopping, nothing left
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

Reply run_caught(const BlockingAction& action) {
  // An exception out of a pool thread would end the process; it ends only
  // this action instead, its text the reply.
  try {
    return action();
  } catch (const std::exception& error) {
    return text_reply(error.what());
  } catch (...) {
    return text_reply("unknown error");
  }
}

ActionRunner pool_action_runner(BlockingPool& pool) {
  return [&pool](BlockingAction action, std::function<void(Reply)> done) {
    pool.submit([action = std::move(action), done = std::move(done)] { done(run_caught(action)); });
  };
}

BlockingPool& service_blocking_pool() {
  // Never destroyed: its threads may be blocked in a core's wait when the
  // process ends.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

}  // namespace hub
