// Bounds how often a repeated event is written.
#pragma once

#include <chrono>
#include <optional>

namespace hub::events {

// Lets an event through at most once per interval and counts the
// occurrences in between, so that the event written says how many there
// were. Not thread-safe: one owner uses it.
class EventThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit EventThrottle(Clock::duration interval) : interval_(interval) {}

  // Counts one occurrence at `now`. When the event is due (the first
  // time, or an interval after the last one written), the number of
  // occurrences since that one, this one included; else nothing.
  std::optional<unsigned> occurred(Clock::time_point now) {
    ++count_;
    if (written_ && now - last_written_ < interval_) return std::nullopt;
    written_ = true;
    last_written_ = now;
    const unsigned count = count_;
    count_ = 0;
    return count;
  }

 private:
  const Clock::duration interval_;
  bool written_ = false;
  Clock::time_point last_written_{};
  unsigned count_ = 0;
};

}  // namespace hub::events
