// The bounds on replies, both HTTP versions: how long a reply may stall,
// how much it must move meanwhile, and how many reply bytes produced but
// not yet sent one connection and the whole service may hold.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

namespace hub {

// A reply must progress: the client must take a byte of it within this
// time (HTTP/1: of each write; HTTP/2: of the connection's output), or the
// connection ends.
inline constexpr auto REPLY_STALL_LIMIT = std::chrono::seconds(30);

// An HTTP/2 reply must also move this many bytes in each REPLY_STALL_LIMIT
// (or end), or its stream is reset (CANCEL): a window opened a byte at a
// time cannot hold a reply for good.
inline constexpr std::size_t MIN_REPLY_PROGRESS_BYTES = 4096;

// Reply body bytes one HTTP/2 connection may hold produced and not yet all
// given out: about two of the largest logs replies. A reply that would go
// past it is refused with RST_STREAM(REFUSED_STREAM), which tells the
// client that nothing was done and the request may be sent again.
inline constexpr std::size_t MAX_UNSENT_REPLY_BYTES_PER_CONNECTION = 16 * 1024 * 1024;

// The same for all HTTP/2 connections of the service together.
inline constexpr std::size_t MAX_UNSENT_REPLY_BYTES = 64 * 1024 * 1024;

// A count of reply bytes held against a bound, shared by connections on
// any thread.
class ReplyBudget {
 public:
  explicit ReplyBudget(std::size_t bound) : bound_(bound) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  // Takes `bytes` unless that would pass the bound.
  bool try_take(std::size_t bytes) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > bound_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t bound_;
  std::atomic<std::size_t> held_{0};
};

// The service's budget of MAX_UNSENT_REPLY_BYTES.
ReplyBudget& service_reply_budget();

}  // namespace hub
