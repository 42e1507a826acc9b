#include "http/idle_heap_trim.h"

#include <boost/asio/post.hpp>

namespace hub {

namespace asio = boost::asio;

IdleHeapTrim::Hold::Hold(std::shared_ptr<IdleHeapTrim> owner) : owner_(std::move(owner)) {}

IdleHeapTrim::Hold::~Hold() {
  if (owner_) owner_->leave();
}

std::shared_ptr<IdleHeapTrim> IdleHeapTrim::create(const asio::any_io_executor& executor,
                                                   std::function<void()> release,
                                                   std::chrono::steady_clock::duration interval) {
  return std::shared_ptr<IdleHeapTrim>(new IdleHeapTrim(executor, std::move(release), interval));
}

IdleHeapTrim::IdleHeapTrim(const asio::any_io_executor& executor, std::function<void()> release,
                           std::chrono::steady_clock::duration interval)
    : strand_(asio::make_strand(executor)), timer_(strand_), release_(std::move(release)), interval_(interval) {}

IdleHeapTrim::Hold IdleHeapTrim::enter() {
  open_.fetch_add(1, std::memory_order_relaxed);
  return Hold(shared_from_this());
}

void IdleHeapTrim::leave() {
  // Sequentially consistent with the timer's end below: a leave that sees
  // the release still planned has its count seen by that release's check.
  if (open_.fetch_sub(1) == 1 && !release_planned_.load())
    asio::post(strand_, [self = shared_from_this()] { self->release_if_idle(); });
}

void IdleHeapTrim::release_if_idle() {
  if (release_planned_.load() || open_.load() != 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (last_release_ == std::chrono::steady_clock::time_point{} || now - last_release_ >= interval_) {
    last_release_ = now;
    release_();
    return;
  }
  // Released a moment ago: once more when the interval is over, if the
  // service is still idle then.
  release_planned_.store(true);
  timer_.expires_at(last_release_ + interval_);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    self->release_planned_.store(false);
    if (!ec) self->release_if_idle();
  });
}

}  // namespace hub
