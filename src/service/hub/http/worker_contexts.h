// The worker threads of the Control API: one io_context per thread, each run
// by that thread alone, so that Asio's scheduler and reactor are never
// contended and the threads never wake each other for a connection's work.
// The listener serves an accepted connection on its own context unless that
// one is behind the others (see assign); the connection stays where it is
// put for its whole life and needs no strand.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/result.hpp>

namespace hub {

// How many more open connections the listener's own context may have than
// the next other one before a new connection goes to that one. Handing a
// connection to another thread wakes that thread, which costs a client that
// connects once per request more than its request; so a connection stays
// with the listener while it keeps up, and goes elsewhere once connections
// pile up there.
inline constexpr std::size_t LISTENER_CONTEXT_SLACK = 2;

class WorkerContexts {
 public:
  // A connection's place in the count of its context's open connections,
  // held for the connection's life.
  class Place {
   public:
    explicit Place(std::atomic<std::size_t>& open) : open_(&open) { open_->fetch_add(1, std::memory_order_relaxed); }
    Place(Place&& other) noexcept : open_(std::exchange(other.open_, nullptr)) {}
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    ~Place() {
      if (open_) open_->fetch_sub(1, std::memory_order_relaxed);
    }

   private:
    std::atomic<std::size_t>* open_;
  };

  struct Assignment {
    boost::asio::io_context& context;
    Place place;
  };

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
  // The i-th context (first() is the 0th), i < size().
  boost::asio::io_context& at(std::size_t i) { return workers_.at(i)->context; }
  // The context for the next accepted connection: the listener's own
  // (first()) while it has at most LISTENER_CONTEXT_SLACK open connections
  // more than the next of the others in turn, else that one. Called from
  // one thread only (the listener's).
  Assignment assign();

 private:
  struct Worker {
    // Before the context: the context's end destroys the connections still
    // queued on it, which give their places back.
    std::atomic<std::size_t> open{0};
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
