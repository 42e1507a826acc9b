#include "supervision/log_buffer.h"

namespace hub {

void LogBuffer::push_log_line(std::string line) {
  line.push_back('\n');
  std::shared_ptr<const std::string> outdated;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  outdated.swap(rendered_);
  if (count_ == LOG_CAPACITY) {
    // Swapped, not assigned: assigning a short line would copy it into the
    // evicted entry's storage and keep that, however long the line was, so
    // each slot would hold on to the longest line it ever had. The evicted
    // entry leaves with `line`, freed after the lock is released.
    entries_[first_].swap(line);
    first_ = (first_ + 1) % LOG_CAPACITY;
  } else {
    entries_[(first_ + count_) % LOG_CAPACITY] = std::move(line);
    ++count_;
  }
}

std::string LogBuffer::render_logs() const { return *rendered_logs(); }

std::shared_ptr<const std::string> LogBuffer::rendered_logs() const {
  std::lock_guard lock(mutex_);
  if (!rendered_) rendered_ = std::make_shared<const std::string>(render_locked());
  return rendered_;
}

std::string LogBuffer::render_locked() const {
  if (count_ == 0) return {};
  std::size_t size = count_ - 1;
  for (std::size_t i = 0; i < count_; ++i) size += entries_[(first_ + i) % LOG_CAPACITY].size();
  std::string body;
  body.reserve(size);
  for (std::size_t i = 0; i < count_; ++i) {
    if (i != 0) body.push_back('\n');
    body += entries_[(first_ + i) % LOG_CAPACITY];
  }
  return body;
}

}  // namespace hub
