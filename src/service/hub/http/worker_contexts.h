// The worker threads of the Control API: one io_context per thread, each run
// by that thread alone, so that Asio's scheduler and reactor are never
// contended and the threads never wake each other for a connection's work.
// The listener hands each accepted connection to the next context in turn;
// the connection stays there for its whole life and needs no strand.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/result.hpp>

namespace hub {

class WorkerContexts {
 public:
  // `count` contexts (at least 1), each with its thread running. A context
  // or thread that cannot be made is the error; none is left running then.
  static boost::system::result<std::unique_ptr<WorkerContexts>> start(std::size_t count);

  // Stops every context (work still queued on it is dropped) and joins the
  // threads. Must not run on one of them.
  ~WorkerContexts();
  WorkerContexts(const WorkerContexts&) = delete;
  WorkerContexts& operator=(const WorkerContexts&) = delete;

  // Stops every context and joins the threads; no handler runs after it
  // returns. Not from one of the threads, and not at the same time as the
  // destructor; more than once is fine.
  void stop() { stop_and_join(); }

  std::size_t size() const { return workers_.size(); }
  // The context the listener runs on.
  boost::asio::io_context& first() { return workers_.front()->context; }
  // The context for the next accepted connection, round robin. Called from
  // one thread only (the listener's).
  boost::asio::io_context& next();

 private:
  struct Worker {
    // Hint 1: one thread runs it, so completions stay on that thread's
    // private queue instead of passing through the shared one.
    boost::asio::io_context context{1};
    // Keeps the thread in run() while the context has nothing to do yet.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy{context.get_executor()};
    std::thread thread;
  };

  WorkerContexts() = default;
  void stop_and_join();

  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t next_ = 0;
};

}  // namespace hub
