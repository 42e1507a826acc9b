// HTTP/2 clients that would hold the service's memory for good: one that
// takes nothing of a large reply, one that reads but never opens a window
// for it, and connections full of start bodies that never end. Each is cut
// after its limit, what the bodies hold stays within the connection
// windows, and other clients are served meanwhile.

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "load_fixture.h"
#include "test_paths.h"

namespace hub::load {
namespace {

// The service's limits (src/service/hub/http/http2_*.h): output that makes
// no progress for 30 s ends the connection; a stream whose request is not
// complete must bring a byte every 30 s.
constexpr auto STALL_LIMIT = std::chrono::seconds(30);
constexpr auto CUT_MARGIN = std::chrono::seconds(15);
constexpr std::size_t MAX_START_BODY = 1024 * 1024;
constexpr std::uint32_t CANCEL = 0x8;
constexpr std::uint16_t SETTINGS_INITIAL_WINDOW_SIZE = 0x4;
constexpr std::uint32_t MAX_WINDOW = 0x7fffffff;

// Reads what a connection has on its way until the peer's end or `wait`
// has passed; the number of bytes.
std::size_t read_to_end(Socket& socket, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::size_t total = 0;
  while (std::chrono::steady_clock::now() < deadline && !socket.end_of_stream() && !socket.was_reset())
    total += socket.receive_some(std::chrono::seconds(1)).size();
  return total;
}

class Http2Limits : public ServiceLoadTest {};

TEST_F(Http2Limits, RepliesTheClientTakesNothingOfAreCut) {
  // About 6 MB of logs: 100 lines of 60,000 bytes.
  std::string script;
  for (int i = 0; i < 100; ++i) script += "bytes:60000;errhex:0a;";
  ASSERT_EQ(http1_exchange(http1_post("/start", start_body(SAMPLE_CORE_PATH, script), false)).status, 200);
  std::size_t logs_size = 0;
  ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
    logs_size = read_logs().size();
    return logs_size >= 6'000'000;
  })) << "the core's lines did not arrive: " << logs_size << " bytes of logs";
  figures().faults_tried += 2;

  // One reads nothing, with a 4 KiB receive buffer and all windows open:
  // the socket holds the reply back. The other reads everything but never
  // opens a window: the flow control holds it back.
  // The receive buffer is set before the connect, so the window the
  // connection offers stays that small.
  Socket silent(4096);
  ASSERT_TRUE(silent.send(std::string(h2::PREFACE) + h2::settings({{SETTINGS_INITIAL_WINDOW_SIZE, MAX_WINDOW}}) +
                          h2::window_update(0, MAX_WINDOW - 65535) +
                          h2::headers(1, h2::request_fields("GET", "/logs"), true)));
  h2::Client shut;
  ASSERT_TRUE(shut.open());
  ASSERT_TRUE(shut.send(h2::headers(1, h2::request_fields("GET", "/logs"), true)));
  const auto asked = std::chrono::steady_clock::now();

  std::size_t shut_data = 0;
  std::optional<std::chrono::steady_clock::duration> shut_cut, both_cut;
  while (std::chrono::steady_clock::now() < asked + STALL_LIMIT + CUT_MARGIN && !both_cut) {
    if (!shut_cut) {
      if (auto frame = shut.next_frame(std::chrono::milliseconds(200))) {
        if (frame->type == h2::DATA) shut_data += frame->payload.size();
      } else if (shut.ended()) {
        shut_cut = std::chrono::steady_clock::now() - asked;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (service_.connections() == 0) both_cut = std::chrono::steady_clock::now() - asked;
  }
  const auto seconds = [](auto duration) { return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count() / 1000.0; };
  ASSERT_TRUE(shut_cut) << "the client that opens no window still connected after "
                        << seconds(STALL_LIMIT + CUT_MARGIN) << " s";
  ASSERT_TRUE(both_cut) << "the client that reads nothing still connected after "
                        << seconds(STALL_LIMIT + CUT_MARGIN) << " s";
  const std::size_t silent_bytes = read_to_end(silent, std::chrono::seconds(10));
  std::cout << "[ figures  ] a " << logs_size << "-byte logs reply over h2c: the shut-window client got " << shut_data
            << " bytes and was cut after " << seconds(*shut_cut) << " s; the silent reader was cut by "
            << seconds(*both_cut) << " s and had " << silent_bytes << " bytes on their way" << std::endl;
  EXPECT_EQ(shut_data, 65535u);  // the default window, and not a byte more
  EXPECT_GE(*shut_cut, STALL_LIMIT - std::chrono::seconds(1));
  EXPECT_GE(*both_cut, STALL_LIMIT - std::chrono::seconds(1));
  EXPECT_TRUE(silent.end_of_stream() || silent.was_reset());
  EXPECT_LT(silent_bytes, logs_size);  // cut, not sent whole
  EXPECT_TRUE(ping_answered(true));
}

TEST_F(Http2Limits, UnfinishedStartBodiesAreBoundedAndReset) {
  constexpr std::size_t CONNECTIONS = 4;
  constexpr std::size_t STREAMS = 100;  // the service's limit of concurrent streams
  const std::string body(MAX_START_BODY - 1000, ' ');
  auto fields = h2::request_fields("POST", "/start");
  fields.emplace_back("content-type", "application/json");

  Prober prober;
  std::vector<std::unique_ptr<h2::Client>> clients;
  std::size_t sent = 0;
  for (std::size_t c = 0; c < CONNECTIONS; ++c) {
    auto& client = *clients.emplace_back(std::make_unique<h2::Client>());
    ASSERT_TRUE(client.open());
    for (std::size_t s = 0; s < STREAMS; ++s) ASSERT_TRUE(client.send(h2::headers(1 + 2 * s, fields, false)));
    // Bodies as far as the windows allow; once they stay shut, the rest of
    // the streams have their heads only.
    for (std::size_t s = 0; s < STREAMS; ++s) {
      const bool whole = client.send_data(1 + 2 * s, body, false, std::chrono::milliseconds(500));
      sent += whole ? body.size() : 0;
      if (!whole) break;
    }
  }
  const auto last_sent = std::chrono::steady_clock::now();
  figures().faults_tried += CONNECTIONS * STREAMS;
  figures().note_held(CONNECTIONS);

  long peak_kib = service_.usage().rss_kib;
  std::vector<std::size_t> resets(CONNECTIONS, 0);
  std::vector<std::optional<std::uint32_t>> goaway_codes(CONNECTIONS);
  std::optional<std::chrono::steady_clock::duration> all_reset;
  while (std::chrono::steady_clock::now() < last_sent + STALL_LIMIT + CUT_MARGIN && !all_reset) {
    for (std::size_t c = 0; c < CONNECTIONS; ++c) {
      while (auto frame = clients[c]->next_frame(std::chrono::milliseconds(20))) {
        if (frame->type == h2::RST_STREAM && frame->payload.size() == 4 &&
            static_cast<unsigned char>(frame->payload[3]) == CANCEL)
          ++resets[c];
        if (frame->type == h2::GOAWAY && frame->payload.size() >= 8)
          goaway_codes[c] = static_cast<unsigned char>(frame->payload[7]);
      }
    }
    peak_kib = std::max(peak_kib, service_.usage().rss_kib);
    if (std::all_of(resets.begin(), resets.end(), [&](std::size_t n) { return n == STREAMS; }))
      all_reset = std::chrono::steady_clock::now() - last_sent;
  }
  const auto ms = [](auto duration) { return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count(); };
  std::cout << "[ figures  ] " << CONNECTIONS << " h2c connections x " << STREAMS << " unfinished start bodies, "
            << sent << " body bytes sent whole: VmRSS " << before_.rss_kib << " -> " << peak_kib
            << " KiB at most; all streams reset after " << (all_reset ? ms(*all_reset) : -1) << " ms" << std::endl;
  EXPECT_EQ(prober.stop(), 0u) << "other clients went unserved while the bodies were held";
  EXPECT_GT(prober.answered(), 0u);
  if (memory_checked()) EXPECT_LT(peak_kib - before_.rss_kib, 64 * 1024);
  ASSERT_TRUE(all_reset) << "streams reset per connection: " << resets[0] << " " << resets[1] << " " << resets[2]
                         << " " << resets[3];
  EXPECT_GE(*all_reset, STALL_LIMIT - std::chrono::seconds(1));
  // With no request left the service ends each connection (GOAWAY
  // NO_ERROR).
  for (std::size_t c = 0; c < CONNECTIONS; ++c) {
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] {
      if (auto frame = clients[c]->next_frame(std::chrono::milliseconds(50)); frame && frame->type == h2::GOAWAY)
        goaway_codes[c] = frame->payload.size() >= 8 ? static_cast<unsigned char>(frame->payload[7]) : 0xff;
      return clients[c]->ended();
    })) << "connection " << c << " still open";
    EXPECT_EQ(goaway_codes[c], std::optional<std::uint32_t>(0)) << "connection " << c;
  }
  EXPECT_TRUE(service_.children().empty());  // no start ran
  clients.clear();
  expect_freed(settled_usage(), 8 * 1024);
}

// Closed windows cannot make the replies they hold back add up: three
// connections of 100 logs streams each, their windows shut but for a byte
// every 20 s, while the core's logs change every 15 ms (so no two replies
// share a text). What the service holds stays bounded, others are served,
// and the replies that move less than their minimum are reset.
TEST_F(Http2Limits, RepliesHeldByClosedWindowsStayBounded) {
  constexpr std::size_t CONNECTIONS = 3, STREAMS = 100;
  constexpr long GROWTH_BOUND_KIB = 96 * 1024;
  constexpr auto BYTE_EVERY = std::chrono::seconds(20);
  // A 60 kB line every 15 ms for about a minute (the argument stays under
  // the system's limit for one argument).
  std::string script;
  for (int i = 0; i < 4000; ++i) script += "bytes:60000;errhex:0a;sleep:15;";
  ASSERT_EQ(http1_exchange(http1_post("/start", start_body(SAMPLE_CORE_PATH, script), false)).status, 200);
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return read_logs().size() >= 3'000'000; }));
  const Usage at_start = service_.usage();
  figures().faults_tried += CONNECTIONS;

  std::vector<std::unique_ptr<h2::Client>> clients;
  for (std::size_t c = 0; c < CONNECTIONS; ++c) {
    auto client = std::make_unique<h2::Client>();
    ASSERT_TRUE(client->open());
    std::string bytes = h2::settings({{SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    for (std::size_t i = 0; i < STREAMS; ++i) {
      bytes += h2::headers(client->next_stream(), h2::request_fields("GET", "/logs"), true);
      // Spread over the changes of the logs.
      if (i % 10 == 9) {
        ASSERT_TRUE(client->send(bytes));
        bytes.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    ASSERT_TRUE(client->send(bytes));
    clients.push_back(std::move(client));
  }

  // Held, with a byte of window now and then, past the progress limit.
  const auto began = std::chrono::steady_clock::now();
  auto next_byte = began + BYTE_EVERY;
  long peak_rss = at_start.rss_kib;
  std::size_t refused = 0, reset = 0, pings = 0, pings_answered = 0;
  std::map<std::pair<std::size_t, std::uint32_t>, bool> closed;
  while (std::chrono::steady_clock::now() < began + STALL_LIMIT + CUT_MARGIN) {
    for (std::size_t c = 0; c < CONNECTIONS; ++c) {
      while (auto frame = clients[c]->next_frame(std::chrono::milliseconds(10))) {
        if (frame->type != h2::RST_STREAM || frame->payload.size() != 4) continue;
        const auto code = static_cast<std::uint32_t>(static_cast<unsigned char>(frame->payload[3]));
        if (closed.emplace(std::make_pair(c, frame->stream), true).second) (code == CANCEL ? reset : refused) += 1;
      }
    }
    if (std::chrono::steady_clock::now() >= next_byte) {
      for (std::size_t c = 0; c < CONNECTIONS; ++c)
        for (std::uint32_t id = 1; id < 2 * STREAMS; id += 2)
          if (!closed.count({c, id})) clients[c]->send(h2::window_update(id, 1));
      for (auto& client : clients) client->send(h2::window_update(0, 1));
      next_byte += BYTE_EVERY;
    }
    peak_rss = std::max(peak_rss, service_.usage().rss_kib);
    pings += 1;
    pings_answered += ping_answered(pings % 2 == 0);
  }
  std::cout << "[ figures  ] " << CONNECTIONS << " x " << STREAMS << " logs streams with shut windows: " << refused
            << " refused, " << reset << " reset for moving too little; VmRSS " << at_start.rss_kib << " KiB at the start, peak "
            << peak_rss << " KiB; " << pings_answered << " of " << pings << " pings answered" << std::endl;
  if (memory_checked()) EXPECT_LT(peak_rss - at_start.rss_kib, GROWTH_BOUND_KIB);
  EXPECT_EQ(pings_answered, pings);
  EXPECT_GT(refused, 0u) << "every reply was kept";
  EXPECT_GT(reset, 0u) << "no reply was reset for moving too little";
  EXPECT_EQ(refused + reset, CONNECTIONS * STREAMS) << "some reply neither refused nor reset";
  ASSERT_EQ(http1_exchange(http1_post("/stop", "", false)).status, 200);
}

}  // namespace
}  // namespace hub::load
