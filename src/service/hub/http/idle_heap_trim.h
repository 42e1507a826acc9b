// Gives the heap's free pages back to the system when the last connection
// has closed. The allocator keeps what connections freed for reuse; a
// service that is idle most of its life should not hold on to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace hub {

// At most one release per interval: a client that opens a connection per
// request costs one release per interval, not one per request.
inline constexpr auto HEAP_TRIM_INTERVAL = std::chrono::seconds(1);

class IdleHeapTrim : public std::enable_shared_from_this<IdleHeapTrim> {
 public:
  // Held by each open connection; the last one to go starts a release.
  class Hold {
   public:
    explicit Hold(std::shared_ptr<IdleHeapTrim> owner);
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&&) noexcept = default;
    ~Hold();

   private:
    std::shared_ptr<IdleHeapTrim> owner_;
  };

  static std::shared_ptr<IdleHeapTrim> create(const boost::asio::any_io_executor& executor,
                                              std::function<void()> release,
                                              std::chrono::steady_clock::duration interval = HEAP_TRIM_INTERVAL);

  Hold enter();
  std::size_t open_connections() const { return open_.load(std::memory_order_relaxed); }

 private:
  IdleHeapTrim(const boost::asio::any_io_executor& executor, std::function<void()> release,
               std::chrono::steady_clock::duration interval);
  void leave();
  void release_if_idle();  // on strand_ only

  std::atomic<std::size_t> open_{0};
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;
  std::function<void()> release_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point last_release_{};
  // Set while a release waits for the interval's end: the connections that
  // close meanwhile need not ask for one (nor wake the strand's thread).
  std::atomic<bool> release_planned_{false};
};

}  // namespace hub
