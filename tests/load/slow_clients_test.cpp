// Clients that send a byte a second: HTTP/1 heads, cut by the head time
// limit, and the HTTP/2 client preface, cut by the preface time limit;
// clients whose body stops coming, cut by the same limit counted from their
// last byte; and a client that reads nothing of a large reply, cut by the
// reply's progress limit. Other clients are served meanwhile, idle ones are
// left alone, and the service lets go of the cut connections' descriptors.
#include <thread>
#include <vector>

#include "load_fixture.h"
#include "test_paths.h"

namespace hub::load {
namespace {

// The service's limits (src/service/hub/http): a head must be whole within
// 30 s of its first byte, the HTTP/2 preface within 10 s, and each read of
// a body must bring a byte within 30 s.
constexpr auto HEAD_LIMIT = std::chrono::seconds(30);
constexpr auto PREFACE_LIMIT = std::chrono::seconds(10);
// A reply must progress: the client must take a byte of it within 30 s.
constexpr auto REPLY_PROGRESS_LIMIT = std::chrono::seconds(30);
// How much later than its limit a cut may come and still count.
constexpr auto CUT_MARGIN = std::chrono::seconds(15);

struct Dripper {
  Socket socket;
  std::string bytes;  // what it sends, a byte a second
  std::size_t sent = 0;
  std::chrono::steady_clock::duration cut_after{};
  bool cut = false;
  bool answered = false;  // a reply came before the cut
};

class SlowClients : public ServiceLoadTest {};

TEST_F(SlowClients, ByteASecondHeadsAreCutWhileOthersAreServed) {
  // A head that would take minutes at a byte a second; its first bytes are
  // a valid start. Every third client drips the HTTP/2 preface instead.
  const std::string head =
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nX-Slow: " + std::string(400, 'a') + "\r\n\r\n";
  std::vector<Dripper> slow(scale().slow_heads);
  for (std::size_t i = 0; i < slow.size(); ++i) slow[i].bytes = i % 3 == 2 ? std::string(h2::PREFACE) : head;
  figures().faults_tried += slow.size();
  figures().note_held(slow.size());

  Prober prober;
  const auto began = std::chrono::steady_clock::now();
  const auto give_up = began + HEAD_LIMIT + CUT_MARGIN;
  std::size_t open = slow.size();
  while (open > 0 && std::chrono::steady_clock::now() < give_up) {
    for (auto& client : slow) {
      if (client.cut) continue;
      // Once all is sent the client just waits.
      const bool sent =
          client.sent == client.bytes.size() || client.socket.send(client.bytes.substr(client.sent++, 1));
      const std::string reply = client.socket.receive_some(std::chrono::milliseconds(0));
      client.answered = client.answered || !reply.empty();
      if (!sent || client.socket.end_of_stream() || client.socket.was_reset()) {
        client.cut = true;
        client.cut_after = std::chrono::steady_clock::now() - began;
        --open;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_EQ(prober.stop(), 0u) << "other clients went unserved while slow heads were sent";
  EXPECT_GT(prober.answered(), 0u);

  std::chrono::steady_clock::duration head_cut{}, preface_cut{};
  for (std::size_t i = 0; i < slow.size(); ++i) (i % 3 == 2 ? preface_cut : head_cut) = std::max(
      i % 3 == 2 ? preface_cut : head_cut, slow[i].cut_after);
  std::cout << "[ figures  ] " << slow.size() << " slow clients; the last head cut after "
            << std::chrono::duration_cast<std::chrono::seconds>(head_cut).count() << " s, the last preface after "
            << std::chrono::duration_cast<std::chrono::seconds>(preface_cut).count() << " s; " << prober.answered()
            << " other requests answered meanwhile" << std::endl;
  for (std::size_t i = 0; i < slow.size(); ++i) {
    const bool preface = i % 3 == 2;
    const auto limit = preface ? PREFACE_LIMIT : HEAD_LIMIT;
    EXPECT_TRUE(slow[i].cut) << "slow client " << i << " still open after " << (HEAD_LIMIT + CUT_MARGIN).count() << " s";
    EXPECT_LE(slow[i].cut_after, limit + CUT_MARGIN) << "slow client " << i;
    EXPECT_FALSE(slow[i].answered) << "slow client " << i << " got a reply to a head it never finished";
  }
  slow.clear();
  expect_freed(settled_usage(), 2 * 1024);
}

TEST_F(SlowClients, StalledBodiesAreCutWhileIdleConnectionsStayOpen) {
  // Heads that announce a body, sent whole with the start of their body,
  // then nothing more: start bodies, the only ones read (the other routes
  // answer without waiting for theirs), by length and chunked.
  const std::string host = "Host: 127.0.0.1:47890\r\n";
  const std::string start = "POST /start HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const std::vector<std::string> requests = {
      start + "Content-Length: 100\r\n\r\n{\"pa",
      start + "Content-Length: 100\r\n\r\n",  // before its first byte
      start + chunked + "10\r\n{\"pa",
      start + chunked + "2\r\n{}\r\n",  // between chunks
      start + chunked + "1;name=val",     // inside a chunk-size line
  };
  std::vector<Dripper> stalled(scale().slow_heads);
  // Connections that had one request and then sit idle are not cut.
  std::vector<Socket> idle(scale().slow_heads);
  for (auto& socket : idle) {
    std::string pending;
    ASSERT_TRUE(socket.send(http1_get("/ping")));
    ASSERT_EQ(read_http1_reply(socket, pending).status, 200);
  }
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    stalled[i].bytes = requests[i % requests.size()];
    ASSERT_TRUE(stalled[i].socket.send(stalled[i].bytes));
  }
  figures().faults_tried += stalled.size();
  figures().note_held(stalled.size() + idle.size());

  Prober prober;
  const auto began = std::chrono::steady_clock::now();
  std::size_t open = stalled.size();
  while (open > 0 && std::chrono::steady_clock::now() < began + HEAD_LIMIT + CUT_MARGIN) {
    for (auto& client : stalled) {
      if (client.cut) continue;
      client.answered = client.answered || !client.socket.receive_some(std::chrono::milliseconds(0)).empty();
      if (client.socket.end_of_stream() || client.socket.was_reset()) {
        client.cut = true;
        client.cut_after = std::chrono::steady_clock::now() - began;
        --open;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(prober.stop(), 0u) << "other clients went unserved while bodies stalled";
  std::chrono::steady_clock::duration first_cut = HEAD_LIMIT + CUT_MARGIN, last_cut{};
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    SCOPED_TRACE(stalled[i].bytes);
    EXPECT_TRUE(stalled[i].cut) << "still open after " << (HEAD_LIMIT + CUT_MARGIN).count() << " s";
    // The limit runs from the last byte, and is not cut short.
    EXPECT_GE(stalled[i].cut_after, HEAD_LIMIT - std::chrono::seconds(1));
    EXPECT_LE(stalled[i].cut_after, HEAD_LIMIT + CUT_MARGIN);
    EXPECT_FALSE(stalled[i].answered) << "a reply to a request whose body never came";
    first_cut = std::min(first_cut, stalled[i].cut_after);
    last_cut = std::max(last_cut, stalled[i].cut_after);
  }
  std::cout << "[ figures  ] " << stalled.size() << " stalled bodies cut after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(first_cut).count() << " to "
            << std::chrono::duration_cast<std::chrono::milliseconds>(last_cut).count() << " ms" << std::endl;
  for (auto& socket : idle) {
    std::string pending;
    ASSERT_TRUE(socket.send(http1_get("/ping"))) << "an idle connection was cut";
    EXPECT_EQ(read_http1_reply(socket, pending).status, 200) << "an idle connection was cut";
  }
  stalled.clear();
  idle.clear();
  expect_freed(settled_usage(), 2 * 1024);
}

// A GET /logs client with a 4 KiB receive buffer that reads nothing: the
// reply stalls once the socket buffers are full, and the connection ends
// after the progress limit. Read afterwards, it brings part of the reply and
// then its end; a connection that stayed open would bring all of it.
TEST_F(SlowClients, AReplyThatIsNotReadEndsItsConnection) {
  // A core whose logs come to about 6.5 MB: 100 lines of 64 KiB.
  constexpr std::size_t LINES = 100, LINE = 64 * 1024;
  std::string script;
  for (std::size_t i = 0; i < LINES; ++i) script += "bytes:" + std::to_string(LINE) + ";errhex:0a;";
  script += "sleep:600000";
  ASSERT_EQ(http1_exchange(http1_post("/start", start_body(SAMPLE_CORE_PATH, script), false)).status, 200);
  std::size_t logs_size = 0;
  ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
    logs_size = read_logs().size();
    return logs_size >= LINES * (LINE + 1);
  }));

  Socket reader(4096);
  ASSERT_TRUE(reader.send(http1_get("/logs")));
  figures().faults_tried += 1;
  Prober prober;
  std::this_thread::sleep_for(REPLY_PROGRESS_LIMIT + CUT_MARGIN / 3);
  std::size_t received = 0;
  while (!reader.end_of_stream() && !reader.was_reset()) {
    const std::string got = reader.receive_some(std::chrono::seconds(10));
    if (got.empty()) break;
    received += got.size();
  }
  EXPECT_TRUE(reader.end_of_stream() || reader.was_reset()) << "still open, " << received << " bytes read";
  EXPECT_LT(received, logs_size) << "the whole reply came: the connection was not cut";
  std::cout << "[ figures  ] a reply of " << logs_size << " bytes nobody read: " << received
            << " bytes were on their way when it was cut" << std::endl;
  EXPECT_EQ(prober.stop(), 0u) << "other clients went unserved while a reply stalled";
  EXPECT_EQ(http1_exchange(http1_post("/stop", "", false)).status, 200);
}

}  // namespace
}  // namespace hub::load
