#include "supervision/log_buffer.h"

#include <algorithm>

namespace hub {

namespace {

// A slot keeps its storage for the next line it takes unless that storage is
// more than twice what the line needs (and more than this): a slot then never
// holds on to the longest line it ever had, and short lines cost no
// allocation.
constexpr std::size_t SLOT_KEPT_CAPACITY = 256;

}  // namespace

void LogBuffer::push_log_line(std::string_view line) {
  const std::size_t needed = line.size() + 1;
  std::string evicted;                          // freed after the lock is released
  std::shared_ptr<const std::string> outdated;  // likewise
  std::lock_guard lock(mutex_);
  const std::size_t index = count_ == LOG_CAPACITY ? first_ : (first_ + count_) % LOG_CAPACITY;
  std::string& slot = entries_[index];
  const std::size_t capacity = slot.capacity();
  if (capacity < needed || capacity > std::max(2 * needed, SLOT_KEPT_CAPACITY)) {
    std::string fresh;
    fresh.reserve(needed);  // may throw: nothing has changed yet
    evicted.swap(slot);
    slot.swap(fresh);
  }
  slot.assign(line);
  slot.push_back('\n');
  outdated.swap(rendered_);
  if (count_ == LOG_CAPACITY)
    first_ = (first_ + 1) % LOG_CAPACITY;
  else
    ++count_;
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
