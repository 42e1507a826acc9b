#include "http/worker_contexts.h"

#include <exception>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace hub {

boost::system::result<std::unique_ptr<WorkerContexts>> WorkerContexts::start(std::size_t count) {
  std::unique_ptr<WorkerContexts> workers(new WorkerContexts());
  try {
    for (std::size_t i = 0; i < (count == 0 ? 1 : count); ++i) {
      workers->workers_.push_back(std::make_unique<Worker>());
      Worker& worker = *workers->workers_.back();
#ifndef _WIN32
      // The context's reactor (its epoll, timer and wake-up descriptors) is
      // made now rather than at its first socket: the descriptors the
      // workers hold are all there from the start, and a worker's first
      // connection cannot fail for want of them once the limit is near.
      { boost::asio::steady_timer makes_the_reactor(worker.context); }
#endif
      worker.thread = std::thread([&context = worker.context] { context.run(); });
    }
  } catch (const boost::system::system_error& error) {
    return error.code();  // the destructor ends the workers already started
  } catch (const std::system_error& error) {
    return boost::system::error_code(error.code());
  } catch (const std::bad_alloc&) {
    return boost::system::error_code(std::make_error_code(std::errc::not_enough_memory));
  }
  return workers;
}

WorkerContexts::~WorkerContexts() {
  stop_and_join();
  // The first context goes first: the listener's work queued there holds
  // the others' sockets and places, which must still be there for it.
  for (auto& worker : workers_) worker.reset();
}

WorkerContexts::Assignment WorkerContexts::assign() {
  Worker& own = *workers_.front();
  if (workers_.size() == 1) return {own.context, Place(own.open)};
  Worker& other = *workers_[1 + next_];
  next_ = (next_ + 1) % (workers_.size() - 1);
  const bool own_keeps_up =
      own.open.load(std::memory_order_relaxed) <= other.open.load(std::memory_order_relaxed) + LISTENER_CONTEXT_SLACK;
  Worker& chosen = own_keeps_up ? own : other;
  return {chosen.context, Place(chosen.open)};
}

void WorkerContexts::stop_and_join() {
  for (auto& worker : workers_) worker->context.stop();
  for (auto& worker : workers_)
    if (worker->thread.joinable()) worker->thread.join();
}

}  // namespace hub
