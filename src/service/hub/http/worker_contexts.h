// The worker threads of the Control API: one io_context per thread, each run
// by that thread alone, so that Asio's scheduler and reactor are never
// contended and the threads never wake each other for a connection's work.
// A connection stays on the context that accepted it (or, where one context
// accepts for all, the one it was handed to) for its whole life and needs
// no strand.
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
  boost::asio::io_context& at(std::size_t index) { return workers_.at(index)->context; }

  // The contexts an accept loop hands its connections to, in turn: every
  // `step`-th from the context `first` (its own), so that loops given the
  // shares (0, n) to (n - 1, n) split the workers between them.
  class Share {
   public:
    // The next context in turn. Called from one thread only (the loop's).
    boost::asio::io_context& next();
    std::size_t size() const { return contexts_.size(); }

   private:
    friend class WorkerContexts;
    std::vector<boost::asio::io_context*> contexts_;
    std::size_t next_ = 0;
  };
  Share share(std::size_t first, std::size_t step);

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
};

}  // namespace hub
