// Many idle keep-alive connections held open while a steady ping load goes
// on over other connections: every ping is answered, memory stays under a
// bound, and every idle connection is still served and ends cleanly.
#include <memory>
#include <thread>
#include <vector>

#include "load_fixture.h"
#include "test_paths.h"

namespace hub::load {
namespace {

// What the service may hold while it keeps 2,000 idle connections (a
// quarter of them HTTP/2) and serves the ping load. Measured: about 5 MiB
// at rest and 31 MiB holding them (some 13 KiB a connection); the bound
// leaves room for other allocators and builds. Sets opened one after
// another settle at about 42 MiB: the allocator keeps what the first sets
// freed and reuses it.
constexpr long IDLE_MEMORY_BOUND_KIB = 64 * 1024;
// Descriptors the service needs besides its connections: the standard
// streams, the listener, the runtime's epoll and eventfd, a core's pipe.
constexpr long SPARE_DESCRIPTORS = 64;

// The idle connections: HTTP/1.1 after one keep-alive request, or HTTP/2
// after the preface, SETTINGS and one request.
struct IdleSet {
  std::vector<Socket> http1;
  std::vector<std::string> http1_pending;
  std::vector<std::unique_ptr<h2::Client>> http2;

  std::size_t size() const { return http1.size() + http2.size(); }
};

// Opens `count` connections and asks one ping on each; false at the first
// that is not answered.
bool open_idle(IdleSet& set, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 4 == 3) {
      auto client = std::make_unique<h2::Client>();
      if (!client->open()) return false;
      const auto reply = client->exchange("GET", "/ping");
      if (reply.status != 200 || reply.body != expected_digest()) return false;
      set.http2.push_back(std::move(client));
    } else {
      Socket socket;
      std::string pending;
      if (!socket.send(http1_get("/ping"))) return false;
      const auto reply = read_http1_reply(socket, pending);
      if (reply.status != 200 || reply.body != expected_digest()) return false;
      set.http1.push_back(std::move(socket));
      set.http1_pending.push_back(std::move(pending));
    }
  }
  return true;
}

// One client of the steady load: pings over its own kind of connection,
// paced, until the deadline or the count runs out.
void ping_load(int kind, std::chrono::steady_clock::time_point deadline, std::atomic<std::uint64_t>& answered,
               std::atomic<std::uint64_t>& unanswered) {
  constexpr std::uint64_t MAX_PINGS = 2'000'000;
  Socket socket;
  std::string pending;
  h2::Client client;
  if (kind == 1 && !client.open()) {
    unanswered += 1;
    return;
  }
  for (std::uint64_t sent = 0; sent < MAX_PINGS && std::chrono::steady_clock::now() < deadline;) {
    switch (kind) {
      case 0: {  // HTTP/1.1 keep-alive
        ++sent;
        const bool ok = socket.send(http1_get("/ping"));
        const auto reply = ok ? read_http1_reply(socket, pending) : Http1Reply{};
        (reply.status == 200 && reply.body == expected_digest() ? answered : unanswered) += 1;
        if (!ok || reply.status == 0) return;
        break;
      }
      case 1: {  // HTTP/2, eight streams at a time
        std::vector<std::uint32_t> streams;
        std::string bytes;
        for (int i = 0; i < 8; ++i) {
          streams.push_back(client.next_stream());
          bytes += h2::headers(streams.back(), h2::request_fields("GET", "/ping"), true);
        }
        sent += streams.size();
        client.send(bytes);
        for (auto stream : streams) {
          const auto reply = client.await_reply(stream);
          (reply.status == 200 && reply.body == expected_digest() ? answered : unanswered) += 1;
        }
        if (client.ended()) return;
        break;
      }
      default:  // a new connection each time, libcurl, HTTP/1.1 and h2c by turns
        ++sent;
        (ping_answered(sent % 2 == 0) ? answered : unanswered) += 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Asks one more ping on every idle connection, then ends each with our FIN
// and expects the service's FIN back, not a reset. Returns how many were
// served and ended cleanly.
std::pair<std::size_t, std::size_t> serve_and_finish(IdleSet& idle) {
  std::size_t served = 0, clean = 0;
  for (std::size_t i = 0; i < idle.http1.size(); ++i) {
    const bool sent = idle.http1[i].send(http1_get("/ping"));
    const auto reply = sent ? read_http1_reply(idle.http1[i], idle.http1_pending[i]) : Http1Reply{};
    served += reply.status == 200 && reply.body == expected_digest();
  }
  for (auto& client : idle.http2) {
    const auto reply = client->exchange("GET", "/ping");
    served += reply.status == 200 && reply.body == expected_digest();
  }
  for (auto& socket : idle.http1) clean += socket.finish(std::chrono::seconds(10)) == Socket::End::clean;
  for (auto& client : idle.http2) clean += client->socket().finish(std::chrono::seconds(10)) == Socket::End::clean;
  return {served, clean};
}

class IdleConnections : public ServiceLoadTest {};

// Sets of idle connections are opened, held, checked and closed one after
// another while the ping load runs, so that memory the first set left with
// the allocator is seen to be reused rather than added to.
TEST_F(IdleConnections, HeldWhileASteadyPingLoadIsServed) {
  const std::size_t count = scale().idle_connections;
  const auto soft_limit = service_.open_files_soft_limit();
  ASSERT_TRUE(soft_limit.has_value());
  std::cout << "[ figures  ] the service's soft limit on open files: " << *soft_limit << std::endl;
  ASSERT_GE(*soft_limit, static_cast<long>(count) + SPARE_DESCRIPTORS)
      << "the service would run out of descriptors before it holds " << count << " connections";

  std::atomic<std::uint64_t> answered{0}, unanswered{0};
  const auto rounds = scale().idle_rounds;
  const auto deadline = std::chrono::steady_clock::now() + scale().ping_load_time;
  std::vector<std::thread> clients;
  for (int kind : {0, 0, 1, 2})
    clients.emplace_back(ping_load, kind, deadline, std::ref(answered), std::ref(unanswered));

  long peak_rss = before_.rss_kib, peak_descriptors = before_.descriptors;
  auto sample = [&] {
    const Usage now = service_.usage();
    peak_rss = std::max(peak_rss, now.rss_kib);
    peak_descriptors = std::max(peak_descriptors, now.descriptors);
  };
  for (std::size_t round = 0; round < rounds; ++round) {
    IdleSet idle;
    ASSERT_TRUE(open_idle(idle, count)) << "round " << round << ": connection " << idle.size() << " was not served";
    figures().note_held(idle.size());
    figures().requests_answered += idle.size();
    EXPECT_GE(service_.usage().descriptors, before_.descriptors + static_cast<long>(count) - 8);
    // Hold the set for this round's share of the load time.
    const auto hold_until = std::chrono::steady_clock::now() + scale().ping_load_time / (rounds + 1);
    while (std::chrono::steady_clock::now() < hold_until) {
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    sample();
    const auto [served, clean] = serve_and_finish(idle);
    figures().requests_answered += served;
    EXPECT_EQ(served, idle.size()) << "round " << round << ": idle connections lost";
    EXPECT_EQ(clean, idle.size()) << "round " << round << ": connections not ended cleanly";
    idle = IdleSet{};
    const Usage after = settled_usage();
    std::cout << "[ figures  ] round " << round << ": " << count << " held, VmRSS after " << after.rss_kib
              << " KiB, descriptors " << after.descriptors << std::endl;
    EXPECT_LE(after.descriptors, before_.descriptors);
  }
  for (auto& client : clients) client.join();
  sample();
  figures().requests_answered += answered;
  figures().requests_unanswered += unanswered;
  std::cout << "[ figures  ] " << rounds << " x " << count << " idle connections: " << answered
            << " pings answered, " << unanswered << " not; VmRSS at rest " << before_.rss_kib << " KiB, peak "
            << peak_rss << " KiB; descriptors at rest " << before_.descriptors << ", peak " << peak_descriptors
            << std::endl;
  EXPECT_EQ(unanswered, 0u);
  EXPECT_GT(answered, 0u);
  if (memory_checked()) EXPECT_LE(peak_rss, IDLE_MEMORY_BOUND_KIB);

  const Usage after = settled_usage();
  expect_freed(after, IDLE_MEMORY_BOUND_KIB - before_.rss_kib);
}

// Under systemd a service starts with a soft limit of 1024 open files
// unless its unit or the service itself raises it; the Windows build has
// no such limit. With 1024 the accept loop meets EMFILE after about a
// thousand connections and pauses, again and again, so from then on no new
// client is served at all while the idle ones stay. Disabled until the
// Linux host raises its soft limit to the hard one (or the unit sets
// LimitNOFILE); run it with --gtest_also_run_disabled_tests.
class IdleConnectionsUnderTheDefaultLimit : public ServiceLoadTest {
 protected:
  ServiceOptions service_options() const override { return {1024}; }
};

TEST_F(IdleConnectionsUnderTheDefaultLimit, HeldAndOthersStillServed) {
  std::cout << "[ figures  ] the service's soft limit on open files: "
            << service_.open_files_soft_limit().value_or(-1) << std::endl;
  IdleSet idle;
  EXPECT_TRUE(open_idle(idle, scale().idle_connections)) << "connection " << idle.size() << " was not served";
  EXPECT_TRUE(ping_answered(false)) << "a new client is not served while " << idle.size() << " idle ones are held";
  for (auto& socket : idle.http1) socket.abort();
  for (auto& client : idle.http2) client->socket().abort();
}

// HTTP/2 connections that have each had a large logs reply and then sit
// idle hold about what ones that had a ping hold: what the reply needed on
// its way out is given back.
TEST_F(IdleConnections, Http2ConnectionsGiveBackWhatALargeReplyNeeded) {
  // A core whose logs come to about 1 MB: 100 lines of 10 kB.
  constexpr std::size_t LINES = 100, LINE = 10'000;
  std::string script;
  for (std::size_t i = 0; i < LINES; ++i) script += "bytes:" + std::to_string(LINE) + ";errhex:0a;";
  script += "sleep:600000";
  ASSERT_EQ(http1_exchange(http1_post("/start", start_body(SAMPLE_CORE_PATH, script), false)).status, 200);
  std::string logs;
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
    logs = read_logs();
    return logs.size() >= LINES * (LINE + 1);
  }));

  // A connection that had a large reply against one that had a ping, each
  // left idle, a set of each; their difference is what a large reply left.
  constexpr std::size_t CONNECTIONS = 100;
  const auto open_set = [&](std::vector<std::unique_ptr<h2::Client>>& set, const char* path, std::size_t size) {
    for (std::size_t i = 0; i < CONNECTIONS; ++i) {
      auto client = std::make_unique<h2::Client>();
      ASSERT_TRUE(client->open());
      // Windows open wide, as browsers and curl have them: the service then
      // sends in its largest batches.
      ASSERT_TRUE(client->send(h2::settings({{0x4, 0x7fffffff}}) + h2::window_update(0, 0x7fffffff - 65535)));
      const auto reply = client->exchange("GET", path);
      ASSERT_EQ(reply.status, 200);
      ASSERT_EQ(reply.body.size(), size);
      set.push_back(std::move(client));
    }
  };
  // The running core's descriptors belong to the baseline. The logs stay,
  // and with them what the core's reader left with the allocator: rounds
  // are compared with each other, not with the start.
  before_ = settled_usage();
  expect_no_growth(2, [&] {
    std::vector<std::unique_ptr<h2::Client>> pinged, large;
    const Usage at_rest = service_.usage();
    open_set(pinged, "/ping", 64);
    const Usage with_pinged = service_.usage();
    open_set(large, "/logs", logs.size());
    // Replies leave in batches; the last write may still be on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Usage with_large = service_.usage();
    figures().note_held(pinged.size() + large.size());
    const long per_pinged = (with_pinged.rss_kib - at_rest.rss_kib) / static_cast<long>(CONNECTIONS);
    const long per_large = (with_large.rss_kib - with_pinged.rss_kib) / static_cast<long>(CONNECTIONS);
    std::cout << "[ figures  ] idle HTTP/2 connections: " << per_pinged << " KiB each after a ping, " << per_large
              << " KiB each after a " << logs.size() / 1000 << " kB logs reply" << std::endl;
    // Some tens of KiB may stay with a connection (the write buffer it
    // keeps, the allocator's pieces); a reply's batch may not (measured
    // while it was kept: 314 KiB against 25).
    if (memory_checked()) EXPECT_LE(per_large, per_pinged + 64) << "idle connections keep what their reply needed";
    // All closed, the service gives its free heap back (at most once a
    // second): the round ends after that.
    pinged.clear();
    large.clear();
    within(std::chrono::seconds(15), [&] { return service_.connections() == 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }, 4 * 1024);
  http1_exchange(http1_post("/stop", "", false));
}

}  // namespace
}  // namespace hub::load
