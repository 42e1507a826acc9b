/*
 * Admits connections up to a bound and makes room by closing an idle one. The registry lists
 * connections weakly, and each one takes itself off the list when destroyed. The choice of which
 * to close is made under the registry's mutex, but the closing is posted to that connection's own
 * worker, which looks at the busy state again before it runs the closer.
 */
#include "http/connection_bound.h"

#include <algorithm>
#include <vector>

#include <boost/asio/post.hpp>

namespace hub {

namespace {

std::chrono::steady_clock::rep now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

std::size_t connection_bound(std::optional<std::size_t> descriptor_limit) {
  if (!descriptor_limit) return CONNECTION_BOUND_WITHOUT_DESCRIPTOR_LIMIT;
  // Compared before subtracting, as the unsigned difference could wrap: a limit of 200 gives 16,
  // 1024 gives 768.
  if (*descriptor_limit < MIN_CONNECTION_BOUND + DESCRIPTORS_KEPT_FROM_CONNECTIONS) return MIN_CONNECTION_BOUND;
  return *descriptor_limit - DESCRIPTORS_KEPT_FROM_CONNECTIONS;
}

TrackedConnection::TrackedConnection(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)), idle_since_(now_ticks()) {}

TrackedConnection::~TrackedConnection() {
  // The list iterator stays valid while other entries come and go.
  if (registry_) registry_->remove(entry_);
}

void TrackedConnection::set_busy(bool busy) {
  // Repeating the same state must not restart the idle time.
  if (busy == busy_.load(std::memory_order_relaxed)) return;
  if (!busy) idle_since_.store(now_ticks(), std::memory_order_relaxed);
  // The release store publishes the idle time written above to the registry's acquire load.
  busy_.store(busy, std::memory_order_release);
}

void TrackedConnection::close_if_idle() {
  close_asked_.store(false);
  if (busy_.load() || !closer_) return;  // it may be chosen again later
  // Moved out first: the closer may end the session, which clears it.
  std::function<void()> close = std::move(closer_);
  closer_ = {};
  close();
}

std::shared_ptr<ConnectionRegistry> ConnectionRegistry::create(std::size_t bound) {
  // With a bound of 0, an empty registry would refuse every connection.
  return std::shared_ptr<ConnectionRegistry>(new ConnectionRegistry(std::max<std::size_t>(bound, 1)));
}

std::shared_ptr<TrackedConnection> ConnectionRegistry::admit(const boost::asio::any_io_executor& worker) {
  if (open_connections() >= bound_ && !close_longest_idle()) return nullptr;
  auto connection = std::make_shared<TrackedConnection>(worker);
  connection->registry_ = shared_from_this();
  const std::lock_guard lock(mutex_);
  connection->entry_ = connections_.insert(connections_.end(), connection);
  return connection;
}

bool ConnectionRegistry::close_longest_idle() {
  std::shared_ptr<TrackedConnection> chosen;
  // The connections looked at are let go after the lock: the last hold of
  // one that has just ended would take the lock to leave the list.
  std::vector<std::shared_ptr<TrackedConnection>> looked_at;
  {
    const std::lock_guard lock(mutex_);
    looked_at.reserve(connections_.size());
    auto oldest = std::chrono::steady_clock::rep{};
    for (const auto& entry : connections_) {
      auto connection = entry.lock();
      // Its last owner has gone, but its destructor has yet to remove the entry.
      if (!connection) continue;
      looked_at.push_back(connection);
      // Skipping those already asked makes successive admissions choose different connections.
      if (connection->busy_.load(std::memory_order_acquire) || connection->close_asked_.load()) continue;
      const auto since = connection->idle_since_.load(std::memory_order_relaxed);
      if (!chosen || since < oldest) {
        chosen = connection;
        oldest = since;
      }
    }
    if (!chosen) return false;
    chosen->close_asked_.store(true);
  }
  // The weak pointer lets the connection end before its worker gets here.
  boost::asio::post(chosen->executor_, [weak = std::weak_ptr<TrackedConnection>(chosen)] {
    if (auto connection = weak.lock()) connection->close_if_idle();
  });
  return true;
}

std::size_t ConnectionRegistry::open_connections() const {
  const std::lock_guard lock(mutex_);
  return connections_.size();
}

void ConnectionRegistry::remove(std::list<std::weak_ptr<TrackedConnection>>::iterator entry) {
  const std::lock_guard lock(mutex_);
  connections_.erase(entry);
}

}  // namespace hub
