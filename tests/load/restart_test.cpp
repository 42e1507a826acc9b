// The service ended (SIGTERM) while a core with a child runs and clients
// are connected, then started again: the core and its child end with the
// first service, and the new one binds, serves, and starts with an empty
// slot.
#include <signal.h>

#include <regex>

#include "load_fixture.h"
#include "test_paths.h"

namespace hub::load {
namespace {

// The first "<key>=N" the core logged ("pid", or "child" for its child).
pid_t logged_id_in(const std::string& logs, const std::string& key = "pid") {
  std::smatch match;
  return std::regex_search(logs, match, std::regex(key + "=([0-9]+)")) ? std::stoi(match[1]) : 0;
}

Http1Reply start(std::string_view script) {
  return http1_exchange(http1_post("/start", start_body(SAMPLE_CORE_PATH, script), false));
}

TEST(Restart, TheCoreEndsWithTheServiceAndTheNextStartsEmpty) {
  for (std::size_t round = 0; round < scale().restart_rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServiceProcess first;
    ASSERT_TRUE(first.start()) << first.log_path();
    ASSERT_EQ(start("pid;child:600000;sleep:600000").status, 200);
    pid_t core = 0, child = 0;
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
      const std::string logs = read_logs();
      core = logged_id_in(logs);
      child = logged_id_in(logs, "child");
      return core > 0 && child > 0;
    }));
    // Whatever a failed check leaves is ended when the round ends.
    struct EndLeftovers {
      pid_t& core;
      pid_t& child;
      ~EndLeftovers() {
        for (const pid_t pid : {core, child})
          if (pid > 0 && process_running(pid)) kill(pid, SIGKILL);
      }
    } end_leftovers{core, child};

    // Clients caught by the end: idle keep-alive, HTTP/2, a head half sent.
    Socket idle, half;
    std::string pending;
    idle.send(http1_get("/ping"));
    ASSERT_EQ(read_http1_reply(idle, pending).status, 200);
    h2::Client client;
    ASSERT_TRUE(client.open());
    ASSERT_EQ(client.exchange("GET", "/ping").status, 200);
    half.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");

    if (!first.alive()) figures().crashes += 1;
    EXPECT_EQ(first.stop(), 0);
    figures().faults_tried += 1;
    EXPECT_FALSE(process_running(core)) << "the core outlives the service";
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return !process_running(child); }))
        << "the core's child outlives the service";
    for (Socket* socket : {&idle, &half, &client.socket()})
      EXPECT_NE(socket->await_end(std::chrono::seconds(10)), Socket::End::timeout);

    ServiceProcess second;
    ASSERT_TRUE(second.start()) << "no new service after a restart; see " << second.log_path();
    EXPECT_TRUE(ping_answered(false));
    EXPECT_TRUE(ping_answered(true));
    bool read = false;
    EXPECT_EQ(read_logs(&read), "");
    EXPECT_TRUE(read);
    EXPECT_TRUE(second.children().empty());

    // Its stop finds nothing to end; a core of its own it starts and stops
    // as usual.
    EXPECT_EQ(http1_exchange(http1_post("/stop", "", false)).status, 200);
    ASSERT_EQ(start("pid;sleep:600000").status, 200);
    pid_t own = 0;
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return (own = logged_id_in(read_logs())) > 0; }));
    EXPECT_EQ(http1_exchange(http1_post("/stop", "", false)).status, 200);
    EXPECT_FALSE(process_running(own));
    figures().requests_answered += 8;

    if (!second.alive()) figures().crashes += 1;
    EXPECT_TRUE(second.alive()) << "see " << second.log_path();
    EXPECT_EQ(second.stop(), 0);
  }
}

}  // namespace
}  // namespace hub::load
