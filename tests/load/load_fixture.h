// The fixture of every load case: a service of its own, its usage before
// the case, a check after it that the service is still there, and a prober
// that keeps asking other clients' questions while a fault goes on.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "load_clients.h"
#include "load_figures.h"
#include "load_scale.h"
#include "service_process.h"

namespace hub::load {

// Builds with sanitizers: the service, the sample core and this program
// are instrumented.
constexpr bool sanitized_build() {
#ifdef VELTRIN_LOAD_SANITIZED
  return true;
#else
  return false;
#endif
}

// False in builds with sanitizers, whose shadow memory and quarantine of
// freed blocks make the service's memory figures meaningless: there only
// descriptors, threads and replies are checked.
constexpr bool memory_checked() { return !sanitized_build(); }

// A line the sanitizer runtime of an instrumented core writes to standard
// error of its own ("==<pid>==..."), say at its exit.
bool sanitizer_line(const std::string& line);

// Polls `done` every 20 ms until it holds or `wait` has passed.
bool within(std::chrono::milliseconds wait, const std::function<bool()>& done);

std::string expected_digest();

// A ping over a new HTTP/1.1 connection (libcurl) or HTTP/2 (libcurl, h2c):
// true when it was answered 200 with the digest.
bool ping_answered(bool over_h2);

// The logs body, read over a new connection; empty with ok=false on failure.
std::string read_logs(bool* ok = nullptr);

// Asks ping (HTTP/1.1 and h2c by turns) and logs over new connections every
// `pause` until stopped; the counts say whether other clients were served.
class Prober {
 public:
  explicit Prober(std::chrono::milliseconds pause = std::chrono::milliseconds(50));
  ~Prober();
  // Stops and returns the number of unanswered requests.
  std::uint64_t stop();
  std::uint64_t answered() const { return answered_; }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> answered_{0}, unanswered_{0};
  std::thread thread_;
};

class ServiceLoadTest : public testing::Test {
 protected:
  // How the case's service is started.
  virtual ServiceOptions service_options() const { return {}; }

  void SetUp() override;
  void TearDown() override;

  // The service's usage once its descriptors are back at the count they had
  // when the case began (or `wait` has passed): connections being closed
  // and readers ending take a moment.
  Usage settled_usage(std::chrono::milliseconds wait = std::chrono::seconds(15));
  // Records the before and after figures of this case and checks that no
  // descriptor was left behind and memory came back within `memory_slack_kib`.
  void expect_freed(const Usage& after, long memory_slack_kib);

  // Runs `round` `rounds` times (at least twice). Memory is compared
  // between the end of the first round and the end of the last, so that
  // what the allocator keeps for reuse after the first is not taken for a
  // leak; descriptors are compared with the count before the first.
  void expect_no_growth(std::size_t rounds, const std::function<void()>& round, long memory_slack_kib);

  ServiceProcess service_;
  bool started_ = false;
  Usage before_;
};

}  // namespace hub::load
