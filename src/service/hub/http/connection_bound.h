// The bound on connections open in the whole service. Each connection is a
// descriptor, and idle ones may stay as long as their clients like; so that
// they can never keep a new client out, the service holds at most
// connection_bound() of them, and at the bound the one idle the longest is
// closed to admit the next. A connection with a request in progress is
// never closed for this.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

namespace hub {

// Descriptors kept out of the bound for what else the service opens: the
// listener and the workers' event descriptors, and for each start under
// way its program file (opened twice) and, once it runs, the core's pipe
// and process handles; with room to spare for the blocking pool's work.
inline constexpr std::size_t DESCRIPTORS_KEPT_FROM_CONNECTIONS = 256;
// The bound never goes below this, however low the descriptor limit.
inline constexpr std::size_t MIN_CONNECTION_BOUND = 16;
// The bound where sockets count against no descriptor limit (Windows).
inline constexpr std::size_t CONNECTION_BOUND_WITHOUT_DESCRIPTOR_LIMIT = 16384;

// The bound for a process that may open `descriptor_limit` descriptors.
std::size_t connection_bound(std::optional<std::size_t> descriptor_limit);

class ConnectionRegistry;

// One connection as the bound sees it. Its session says whether a request
// is in progress and how to close it; everything but the registry's look
// happens on the connection's own worker.
class TrackedConnection {
 public:
  // Outside any registry (tests, fuzzers): never asked to close.
  explicit TrackedConnection(boost::asio::any_io_executor executor);
  ~TrackedConnection();
  TrackedConnection(const TrackedConnection&) = delete;
  TrackedConnection& operator=(const TrackedConnection&) = delete;

  // A request is in progress (HTTP/1: from the first byte of a head to the
  // end of its reply; HTTP/2: while a stream is open), or none is, from now.
  void set_busy(bool busy);
  // What closes the connection when the bound needs its descriptor (HTTP/2
  // sends GOAWAY first); runs on the worker, only while the connection is
  // idle. Empty: the connection cannot be closed now.
  void set_closer(std::function<void()> close) { closer_ = std::move(close); }

  // Sets the closer for the life of a scope and clears it at its end, so
  // that it never outlives what it closes.
  class CloserScope {
   public:
    CloserScope(TrackedConnection& connection, std::function<void()> close) : connection_(connection) {
      connection_.set_closer(std::move(close));
    }
    ~CloserScope() { connection_.set_closer({}); }
    CloserScope(const CloserScope&) = delete;
    CloserScope& operator=(const CloserScope&) = delete;

   private:
    TrackedConnection& connection_;
  };

 private:
  friend class ConnectionRegistry;

  // On the worker: closes the connection unless a request began meanwhile.
  void close_if_idle();

  const boost::asio::any_io_executor executor_;
  std::atomic<bool> busy_{false};
  std::atomic<std::chrono::steady_clock::rep> idle_since_;
  std::atomic<bool> close_asked_{false};  // chosen by the registry, not yet closed
  std::function<void()> closer_;
  std::shared_ptr<ConnectionRegistry> registry_;  // none outside a registry
  std::list<std::weak_ptr<TrackedConnection>>::iterator entry_{};
};

// The connections of the service, shared by the accept loop and every
// connection (which may outlive the loop).
class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  static std::shared_ptr<ConnectionRegistry> create(std::size_t bound);

  // A place for a new connection served on `worker`. At the bound the
  // connection idle the longest is asked to close first (the new one is
  // admitted at once: the bound is passed by the few being closed for a
  // moment); when every one has a request in progress, or is being
  // closed already, there is no place: null, and the new connection is
  // closed instead.
  std::shared_ptr<TrackedConnection> admit(const boost::asio::any_io_executor& worker);

  // Asks the connection idle the longest to close (on its worker); false
  // when none is idle.
  bool close_longest_idle();

  std::size_t open_connections() const;
  std::size_t bound() const { return bound_; }

 private:
  friend class TrackedConnection;
  explicit ConnectionRegistry(std::size_t bound) : bound_(bound) {}
  void remove(std::list<std::weak_ptr<TrackedConnection>>::iterator entry);

  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::list<std::weak_ptr<TrackedConnection>> connections_;
};

}  // namespace hub
