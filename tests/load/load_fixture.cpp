/*
 * Runs load tests against a service and checks that it gives back descriptors and memory. SetUp
 * starts the service, warms it up over both protocols, waits until no connection is left and
 * stores the baseline in before_. A test then calls expect_freed or expect_no_growth, which
 * compare later readings with that baseline. TearDown stops the service, or counts a crash if it
 * has already gone. A Prober can send requests from its own thread meanwhile and adds its counts
 * to the shared figures when stopped.
 */
#include "load_fixture.h"

#include <algorithm>
#include <sstream>
#include <thread>
#include <vector>

#include "http_client.h"
#include "supervision_helpers.h"

namespace hub::load {

bool within(std::chrono::milliseconds wait, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The condition is tested before the clock, so it is tried at least once even with a zero
    // wait, and once more after the last sleep.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Matches lines that open with a number between double equals signs. In "==4711==ERROR" the second
// pair and the first non-digit are both at index 6. "====" fails because there is no digit between
// the pairs.
bool sanitizer_line(const std::string& line) {
  if (!sanitized_build() || !line.starts_with("==")) return false;
  const auto end = line.find("==", 2);
  return end != std::string::npos && end > 2 &&
         line.find_first_not_of("0123456789", 2) == end;
}

std::string expected_digest() {
  // Computed on the first call only; the initialization of a local static is thread-safe, so the
  // Prober's thread and the test may both ask.
  static const std::string digest = test::sample_core_digest();
  return digest;
}

bool ping_answered(bool over_h2) {
  test::HttpRequest request;
  request.version = over_h2 ? test::HttpVersion::h2c : test::HttpVersion::http11;
  const auto reply = test::http_request(request);
  // The body has to match as well, so a 200 with wrong content counts as unanswered.
  return reply.error.empty() && reply.status == 200 && reply.body == expected_digest();
}

std::string read_logs(bool* ok) {
  test::HttpRequest request;
  request.target = "/logs";
  const auto reply = test::http_request(request);
  const bool answered = reply.error.empty() && reply.status == 200;
  // The flag tells an empty log from a failed request, as both return an empty string. Callers
  // that don't care pass null.
  if (ok) *ok = answered;
  return answered ? reply.body : std::string();
}

Prober::Prober(std::chrono::milliseconds pause) {
  thread_ = std::thread([this, pause] {
    // Turns repeat in threes: HTTP/1.1 ping, HTTP/2 ping, then the logs. The flag is read once per
    // turn, so stop() may have to wait for a running request and the pause after it.
    for (unsigned turn = 0; !stopping_; ++turn) {
      bool ok = true;
      if (turn % 3 == 2) {
        read_logs(&ok);
      } else {
        ok = ping_answered(turn % 3 == 1);
      }
      (ok ? answered_ : unanswered_) += 1;
      std::this_thread::sleep_for(pause);
    }
  });
}

Prober::~Prober() { stop(); }

std::uint64_t Prober::stop() {
  stopping_ = true;
  // After the first stop the thread is no longer joinable, so the counts enter the figures once
  // even though the destructor stops again. They are read after the join, when they can no longer
  // change.
  if (thread_.joinable()) {
    thread_.join();
    figures().requests_answered += answered_;
    figures().requests_unanswered += unanswered_;
  }
  return unanswered_;
}

void ServiceLoadTest::SetUp() {
  ASSERT_TRUE(service_.start(service_options())) << "the service did not start; see " << service_.log_path();
  // Lets TearDown tell a service that never started from one that died during the case.
  started_ = true;
  // An exchange of each kind on every worker first (one per logical
  // processor by default), so that what each worker's runtime sets up at
  // its first request is in the baseline. A new connection stays on the
  // listener's worker while that one keeps up, so the connections of each
  // kind are held open together, a few per worker, until they have spread
  // to all of them.
  {
    // hardware_concurrency may return 0, so at least one processor is assumed. Eight processors
    // give 32 connections of each kind.
    const unsigned held = 4 * std::max(1u, std::thread::hardware_concurrency());
    std::vector<Socket> http1(held);
    for (Socket& socket : http1) {
      std::string pending;
      ASSERT_TRUE(socket.send(http1_get("/ping")));
      ASSERT_EQ(read_http1_reply(socket, pending).status, 200);
    }
    std::vector<h2::Client> http2(held);
    for (h2::Client& client : http2) {
      ASSERT_TRUE(client.open());
      ASSERT_EQ(client.exchange("GET", "/ping").status, 200);
    }
  }
  // The service closes those connections when it reads their end, which
  // takes longer the slower the build: take the baseline once it holds no
  // connection at all.
  ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return service_.connections() == 0; }))
      << service_.connections() << " connections still open before the case";
  // Taken last, since a connection still open here would raise the baseline and hide a descriptor
  // left behind later.
  before_ = service_.usage();
}

void ServiceLoadTest::TearDown() {
  if (service_.pid() <= 0 || (!service_.alive() && !started_)) return;  // SetUp has said why
  if (!service_.alive()) {
    figures().crashes += 1;
    ADD_FAILURE() << "the service ended during the case, status " << service_.exit_status().value_or(-1)
                  << "; see " << service_.log_path();
    return;
  }
  EXPECT_EQ(service_.stop(), 0);
}

// Waits for the descriptors only, not for memory. If they don't come down in time, the last
// reading is returned and the caller's checks decide.
Usage ServiceLoadTest::settled_usage(std::chrono::milliseconds wait) {
  Usage now = service_.usage();
  within(wait, [&] {
    now = service_.usage();
    return now.descriptors <= before_.descriptors;
  });
  return now;
}

void ServiceLoadTest::expect_freed(const Usage& after, long memory_slack_kib) {
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  std::ostringstream line;
  line << test->test_suite_name() << "." << test->name() << ": VmRSS " << before_.rss_kib << " -> "
       << after.rss_kib << " KiB, descriptors " << before_.descriptors << " -> " << after.descriptors
       << ", threads " << before_.threads << " -> " << after.threads;
  // Recorded before the checks, so a failing case still shows its numbers.
  figures().note_case(line.str());
  std::cout << "[ figures  ] " << line.str() << std::endl;
  EXPECT_LE(after.descriptors, before_.descriptors) << "descriptors left behind";
  if (memory_checked()) EXPECT_LE(after.rss_kib, before_.rss_kib + memory_slack_kib) << "memory not given back";
}

}  // namespace hub::load

namespace hub::load {

// Memory is compared with the reading after the first round, not with the baseline, so what one
// round makes the service keep is allowed and only further growth fails. Descriptors must return
// to the baseline.
void ServiceLoadTest::expect_no_growth(std::size_t rounds, const std::function<void()>& round,
                                       long memory_slack_kib) {
  // With a single round, last would equal first and the growth check could not fail.
  rounds = std::max<std::size_t>(rounds, 2);
  round();
  const Usage first = settled_usage();
  std::ostringstream series;
  Usage last = first;
  // Starts at 1 because the first round has already run. A fatal failure inside a round ends the
  // series early.
  for (std::size_t i = 1; i < rounds && !HasFatalFailure(); ++i) {
    round();
    last = settled_usage();
    series << " " << last.rss_kib;
  }
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  std::ostringstream line;
  line << test->test_suite_name() << "." << test->name() << " (" << rounds << " rounds): VmRSS " << before_.rss_kib
       << " -> " << first.rss_kib << " after the first -> " << last.rss_kib << " KiB after the last; descriptors "
       << before_.descriptors << " -> " << first.descriptors << " -> " << last.descriptors << "; threads "
       << before_.threads << " -> " << first.threads << " -> " << last.threads;
  figures().note_case(line.str());
  std::cout << "[ figures  ] " << line.str() << "\n[ figures  ] VmRSS after each later round (KiB):" << series.str()
            << std::endl;
  EXPECT_LE(first.descriptors, before_.descriptors) << "descriptors left behind by the first round";
  EXPECT_LE(last.descriptors, before_.descriptors) << "descriptors left behind";
  if (memory_checked()) EXPECT_LE(last.rss_kib, first.rss_kib + memory_slack_kib) << "memory grows round after round";
}

}  // namespace hub::load
