// The bound on connections for the whole service: idle connections from
// many local addresses, more than the service has descriptors for, never
// keep a new client out; the ones idle the longest are closed (HTTP/2 with
// GOAWAY NO_ERROR), one with a request in progress never is, and the
// service never holds more descriptors than its limit.
#include <sys/resource.h>

#include <memory>
#include <vector>

#include "load_fixture.h"

namespace hub::load {
namespace {

// The service's limits on open files: low, as under an ordinary account.
constexpr rlim_t SOFT_LIMIT = 1024;
constexpr rlim_t HARD_LIMIT = 4096;
// Connections opened beyond the hard limit.
constexpr std::size_t BEYOND_THE_LIMIT = 200;
// Every how many connections one is HTTP/2.
constexpr std::size_t HTTP2_EVERY = 10;

// The source address of the i-th connection: 127.0.x.y, 250 to an address.
std::uint32_t source_address(std::size_t i) {
  const std::size_t address = i / 250;
  return (127u << 24) | static_cast<std::uint32_t>(((address / 250) + 1) << 8) |
         static_cast<std::uint32_t>((address % 250) + 1);
}

class ConnectionBound : public ServiceLoadTest {
 protected:
  ServiceOptions service_options() const override {
    ServiceOptions options;
    options.open_files_soft_limit = SOFT_LIMIT;
    options.open_files_hard_limit = HARD_LIMIT;
    return options;
  }
};

TEST_F(ConnectionBound, IdleConnectionsBeyondTheLimitNeverKeepANewClientOut) {
  // This run holds all of them, and a few descriptors more.
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  setrlimit(RLIMIT_NOFILE, &own);
  const std::size_t count = HARD_LIMIT + BEYOND_THE_LIMIT;
  if (own.rlim_cur < count + 256) GTEST_SKIP() << "this run may open only " << own.rlim_cur << " descriptors";
  // The service raises its soft limit to the hard one.
  ASSERT_EQ(service_.open_files_soft_limit(), static_cast<long>(HARD_LIMIT));

  // A start whose body comes slowly, within its time limits: a request in
  // progress from before the first idle connection.
  Socket slow;
  const std::string body = start_body("/nonexistent/core", "");
  const std::string request = http1_post("/start", body);
  std::size_t slow_sent = request.size() - body.size() + 4;
  ASSERT_TRUE(slow.send(request.substr(0, slow_sent)));

  std::vector<Socket> http1;
  std::vector<std::unique_ptr<h2::Client>> http2;
  long peak_descriptors = 0;
  std::size_t unanswered = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % HTTP2_EVERY == 0) {
      auto client = std::make_unique<h2::Client>(source_address(i));
      const auto reply = client->open() ? client->exchange("GET", "/ping", {}, 5s) : h2::Reply{};
      unanswered += reply.status != 200;
      http2.push_back(std::move(client));
    } else {
      Socket socket = Socket::from_source(source_address(i));
      std::string pending;
      const auto reply = socket.send(http1_get("/ping")) ? read_http1_reply(socket, pending, 5s) : Http1Reply{};
      unanswered += reply.status != 200;
      http1.push_back(std::move(socket));
    }
    if (i % 100 == 0) {
      peak_descriptors = std::max(peak_descriptors, service_.usage().descriptors);
      // A byte of the slow body now and then keeps it inside its limit.
      if (i % 1000 == 0 && slow_sent + 1 < request.size())
        ASSERT_TRUE(slow.send(request.substr(slow_sent++, 1))) << "at connection " << i;
    }
  }
  peak_descriptors = std::max(peak_descriptors, service_.usage().descriptors);
  std::cout << "[ figures  ] " << count << " idle connections opened, " << unanswered
            << " not answered; the service's descriptors peaked at " << peak_descriptors << std::endl;
  EXPECT_EQ(unanswered, 0u) << "a new connection was not served once the bound was reached";
  EXPECT_LE(peak_descriptors, static_cast<long>(HARD_LIMIT));
  figures().note_held(count);

  // A new client is answered at once.
  {
    Socket socket = Socket::from_source(source_address(count));
    std::string pending;
    ASSERT_TRUE(socket.send(http1_get("/ping")));
    const auto reply = read_http1_reply(socket, pending, 1s);
    EXPECT_EQ(reply.status, 200) << "a new client's ping got no answer within 1 s";
  }

  // The first ones, idle the longest, were closed: HTTP/2 after GOAWAY NO_ERROR.
  EXPECT_NE(http1.front().await_end(2s), Socket::End::timeout);
  auto& first_http2 = *http2.front();
  EXPECT_TRUE(within(2s, [&] { return first_http2.pump(100ms) && first_http2.goaway_seen(); }) ||
              first_http2.goaway_seen());
  EXPECT_EQ(first_http2.goaway_code(), 0u);
  // The last ones are still served.
  {
    std::string pending;
    ASSERT_TRUE(http1.back().send(http1_get("/ping")));
    EXPECT_EQ(read_http1_reply(http1.back(), pending, 5s).status, 200);
  }

  // The slow start was never closed: its body ends and it is answered.
  ASSERT_TRUE(slow.send(request.substr(slow_sent)));
  std::string pending;
  EXPECT_NE(read_http1_reply(slow, pending, 10s).status, 0) << "the connection with a request in progress was closed";

  for (auto& socket : http1) socket.abort();
  for (auto& client : http2) client->socket().abort();
}

}  // namespace
}  // namespace hub::load
