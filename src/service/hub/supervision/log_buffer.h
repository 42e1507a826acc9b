// The newest lines of the core's standard error, kept in memory.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace hub {

inline constexpr std::size_t LOG_CAPACITY = 100;

class LogBuffer {
 public:
  // Stores `line` (without terminator) as the newest entry, evicting the
  // oldest one when the buffer is full.
  void push_log_line(std::string_view line);

  // The entries, oldest first, joined by one LF. Each entry ends in LF
  // already, so lines are separated by an empty line.
  std::string render_logs() const;

  // The same text, rendered once per change and shared: readers of an
  // unchanged buffer get the same string without copying it.
  std::shared_ptr<const std::string> rendered_logs() const;

 private:
  std::string render_locked() const;

  mutable std::mutex mutex_;
  mutable std::shared_ptr<const std::string> rendered_;  // until the next line
  // A ring over fixed storage: appends never move it.
  std::array<std::string, LOG_CAPACITY> entries_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

}  // namespace hub
