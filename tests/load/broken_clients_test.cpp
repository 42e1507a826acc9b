// Clients that break the exchange: bodies dropped part-way, HTTP/2 streams
// reset as soon as they are opened, heads and bodies over the limits, and
// invalid HTTP/2 frames. Each time the service answers or ends just that
// connection, serves the others meanwhile, and gives back what the broken
// clients held.
#include <random>
#include <vector>

#include "hostile_http1.h"
#include "load_fixture.h"

namespace hub::load {
namespace {

constexpr std::size_t MAX_HEAD_SIZE = 8 * 1024;     // the service's HTTP/1 head limit
constexpr std::size_t MAX_START_BODY = 1024 * 1024;  // and its start body limit
constexpr char BODY_TOO_LARGE[] = "Request body read error: length limit exceeded";
constexpr std::uint32_t ENHANCE_YOUR_CALM = 0xb;
constexpr std::uint32_t CANCEL = 0x8;
// Streams a connection may reset before the service ends it: 100 in ten
// seconds. A flooding client sends bursts of 20 up to 100 bursts.
constexpr std::size_t MAX_STREAM_FAULTS = 100;
constexpr int RESET_BURST = 20;
constexpr int MAX_RESET_BURSTS = 100;
static_assert(RESET_BURST * MAX_RESET_BURSTS >= 10 * (MAX_STREAM_FAULTS + 1));

std::string start_head(std::string_view framing) {
  return "POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nContent-Type: application/json\r\n" +
         std::string(framing) + "\r\n\r\n";
}

class BrokenClients : public ServiceLoadTest {};

// --- bodies dropped part-way -------------------------------------------------

TEST_F(BrokenClients, BodiesDroppedPartWay) {
  // Held in batches, so that the service has many half-read bodies at once.
  constexpr std::size_t BATCH = 50;
  const std::string body_part(100'000, ' ');
  Prober prober;
  expect_no_growth(scale().fault_rounds, [&] {
    for (std::size_t dropped = 0; dropped < scale().dropped_bodies;) {
      std::vector<Socket> sockets;
      std::vector<std::unique_ptr<h2::Client>> clients;
      for (std::size_t i = 0; i < BATCH && dropped < scale().dropped_bodies; ++i, ++dropped) {
        switch (dropped % 4) {
          case 0:  // announced length, FIN after part of it
          case 1:  // the same, then a reset
            sockets.emplace_back();
            sockets.back().send(start_head("Content-Length: 200000") + body_part);
            break;
          case 2:  // chunked, cut inside a chunk
            sockets.emplace_back();
            sockets.back().send(start_head("Transfer-Encoding: chunked") + "186a0\r\n" + body_part);
            break;
          default: {  // HTTP/2: DATA without END_STREAM, then gone
            auto client = std::make_unique<h2::Client>();
            client->open();
            const auto stream = client->next_stream();
            auto fields = h2::request_fields("POST", "/start");
            fields.emplace_back("content-type", "application/json");
            client->send(h2::headers(stream, fields, false));
            client->send_data(stream, body_part, false, std::chrono::seconds(5));
            clients.push_back(std::move(client));
          }
        }
      }
      figures().note_held(sockets.size() + clients.size());
      figures().faults_tried += sockets.size() + clients.size();
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        if (i % 3 == 1) {
          sockets[i].abort();
        } else {
          sockets[i].close();
        }
      }
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (i % 2) {
          clients[i]->socket().abort();
        } else {
          clients[i]->socket().close();
        }
      }
    }
    // One batch's bodies (50 of 100 kB) may stay with the allocator.
  }, 8 * 1024);
  EXPECT_EQ(prober.stop(), 0u);
  // Nothing reached start: no core runs.
  EXPECT_TRUE(service_.children().empty());
}

// --- HTTP/2 streams reset at once --------------------------------------------

TEST_F(BrokenClients, Http2StreamsResetAsSoonAsOpened) {
  // Each stream asks something that makes the service work: a ping, a
  // logs, a stop (off the workers), or a start whose body never comes.
  const std::array<std::pair<const char*, const char*>, 4> asks = {
      {{"GET", "/ping"}, {"GET", "/logs"}, {"POST", "/stop"}, {"POST", "/start"}}};
  Prober prober;
  std::uint64_t reset = 0, connections = 0, calmed = 0, ended = 0;
  double seconds = 0;
  expect_no_growth(2, [&] {
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + scale().reset_time / 2;
    const std::uint64_t goal = reset + scale().reset_streams / 2;
    while (reset < goal && std::chrono::steady_clock::now() < deadline) {
      h2::Client client;
      ASSERT_TRUE(client.open());
      ++connections;
      // Bursts until the service has had enough of this connection. The
      // bound is far past the service's budget of faults; a client ahead of
      // a slow service has its bytes queued, and the service reads them all.
      for (int burst = 0; burst < MAX_RESET_BURSTS && !client.ended() && !client.goaway_seen(); ++burst) {
        std::string bytes;
        for (int i = 0; i < RESET_BURST; ++i) {
          const auto stream = client.next_stream();
          const auto& [method, path] = asks[(reset + i) % asks.size()];
          const bool post_start = std::string_view(path) == "/start";
          bytes += h2::headers(stream, h2::request_fields(method, path), !post_start);
          bytes += h2::rst_stream(stream, CANCEL);
        }
        if (!client.send(bytes)) break;
        reset += RESET_BURST;
        while (client.pump(std::chrono::milliseconds(1))) {
        }
      }
      // See how the service ended it, however long it takes to read what
      // was sent (the deadline only stops a hang; after a GOAWAY the close
      // is awaited for a while, which only tells which GOAWAY came last).
      // The GOAWAY can be lost: the service closes with our later resets
      // unread, and the reset that follows takes the GOAWAY with it from
      // our receive queue.
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (bool goaway = false; !client.ended() && std::chrono::steady_clock::now() < give_up;) {
        client.pump(std::chrono::milliseconds(100));
        if (client.goaway_seen() && !goaway) {
          goaway = true;
          give_up = std::min(give_up, std::chrono::steady_clock::now() + std::chrono::seconds(5));
        }
      }
      calmed += client.goaway_seen() && client.goaway_code() == ENHANCE_YOUR_CALM;
      ended += client.goaway_seen() || client.ended();
      client.socket().abort();
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  }, 2 * 1024);
  figures().faults_tried += reset;
  std::cout << "[ figures  ] " << reset << " streams reset on " << connections << " connections in " << seconds
            << " s (" << static_cast<long>(reset / seconds) << " a second); " << ended
            << " connections ended by the service, " << calmed << " of them with ENHANCE_YOUR_CALM seen" << std::endl;
  EXPECT_EQ(prober.stop(), 0u);
  EXPECT_EQ(ended, connections) << "connections left open however many streams they reset";

  // A well-behaved HTTP/2 client is served as before.
  h2::Client client;
  ASSERT_TRUE(client.open());
  const auto reply = client.exchange("GET", "/ping");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, expected_digest());
}

// --- heads and bodies over the limits ----------------------------------------

struct Oversized {
  const char* name;
  std::string request;       // HTTP/1 bytes
  int status;                // the reply expected
  std::string body;          // and its body, when it matters
  bool connection_ends;      // the service closes the connection after it
};

std::vector<Oversized> oversized_http1() {
  const std::string big_header = "X-Big: " + std::string(MAX_HEAD_SIZE, 'a') + "\r\n";
  std::string many_headers;
  for (int i = 0; many_headers.size() <= MAX_HEAD_SIZE; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  const std::string over_limit(MAX_START_BODY + 1, ' ');
  std::string chunked;
  for (std::size_t left = over_limit.size(); left > 0;) {
    const std::size_t size = std::min<std::size_t>(left, 65536);
    char length[16];
    std::snprintf(length, sizeof length, "%zx\r\n", size);
    chunked += length + std::string(size, ' ') + "\r\n";
    left -= size;
  }
  chunked += "0\r\n\r\n";
  return {
      {"head with one header over the limit", "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big_header + "\r\n", 431,
       "", true},
      {"head with many small headers over the limit", "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + many_headers + "\r\n",
       431, "", true},
      {"request line over the limit", "GET /ping/" + std::string(MAX_HEAD_SIZE, 'p') + " HTTP/1.1\r\n\r\n", 431, "",
       true},
      {"start body announced over the limit", start_head("Content-Length: " + std::to_string(over_limit.size())),
       400, BODY_TOO_LARGE, true},
      {"start body sent over the limit", start_head("Content-Length: " + std::to_string(over_limit.size())) + over_limit,
       400, BODY_TOO_LARGE, true},
      {"chunked start body over the limit", start_head("Transfer-Encoding: chunked") + chunked, 400, BODY_TOO_LARGE,
       true},
      // stop reads no body: it answers at once, and the connection ends
      // after the reply.
      {"stop with a body over the limit",
       "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(over_limit.size()) + "\r\n\r\n" +
           over_limit,
       200, "", true},
  };
}

TEST_F(BrokenClients, HeadsAndBodiesOverTheLimits) {
  const auto cases = oversized_http1();
  Prober prober;
  expect_no_growth(scale().fault_rounds, [&] {
    for (const auto& oversized : cases) {
      SCOPED_TRACE(oversized.name);
      Socket socket;
      std::string pending;
      // The service may answer and close before it has read everything.
      socket.send(oversized.request);
      const auto reply = read_http1_reply(socket, pending);
      EXPECT_EQ(reply.status, oversized.status);
      if (!oversized.body.empty()) EXPECT_EQ(reply.body, oversized.body);
      if (oversized.connection_ends) EXPECT_NE(socket.await_end(std::chrono::seconds(10)), Socket::End::timeout);
      figures().faults_tried += 1;
    }

    // HTTP/2: a start body over the limit, too many header fields, and a
    // header block spread over more CONTINUATION frames than allowed.
    {
      SCOPED_TRACE("HTTP/2 start body over the limit");
      h2::Client client;
      ASSERT_TRUE(client.open());
      const auto reply = client.exchange("POST", "/start", std::string(MAX_START_BODY + 1, ' '));
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, BODY_TOO_LARGE);
      EXPECT_EQ(client.exchange("GET", "/ping").status, 200) << "the connection serves on";
    }
    {
      SCOPED_TRACE("HTTP/2 header fields over the limit");
      h2::Client client;
      ASSERT_TRUE(client.open());
      auto fields = h2::request_fields("GET", "/ping");
      for (int i = 0; i < 200; ++i) fields.emplace_back("x-field-" + std::to_string(i), "v");
      const auto stream = client.next_stream();
      client.send(h2::headers(stream, fields, true));
      EXPECT_EQ(client.await_reply(stream).error, "reset");
      EXPECT_EQ(client.exchange("GET", "/ping").status, 200) << "the connection serves on";
    }
    {
      SCOPED_TRACE("HTTP/2 header block in too many CONTINUATION frames");
      h2::Client client;
      ASSERT_TRUE(client.open());
      auto fields = h2::request_fields("GET", "/ping");
      fields.emplace_back("x-long", std::string(40 * 1024, 'v'));
      const std::string block = h2::header_block(fields);
      const auto stream = client.next_stream();
      std::string bytes;
      constexpr std::size_t PIECE = 1024;  // 40 pieces, over the service's 8
      for (std::size_t at = 0; at < block.size(); at += PIECE) {
        const bool first = at == 0, last = at + PIECE >= block.size();
        bytes += h2::frame(first ? h2::HEADERS : h2::CONTINUATION,
                           (first ? h2::END_STREAM : 0) | (last ? h2::END_HEADERS : 0), stream,
                           block.substr(at, PIECE));
      }
      client.send(bytes);
      const auto reply = client.await_reply(stream, std::chrono::seconds(10));
      // The library takes it for a flood and ends the session at once.
      EXPECT_EQ(reply.status, 0);
      EXPECT_NE(client.socket().await_end(std::chrono::seconds(10)), Socket::End::timeout);
    }
    figures().faults_tried += 3;
    // Bodies of 1 MiB: a few stay with the allocator for reuse (measured:
    // 4 MiB more after the second round, then flat over 40 rounds).
  }, 6 * 1024);
  EXPECT_EQ(prober.stop(), 0u);
}

// --- invalid HTTP/2 frames ---------------------------------------------------

enum class Outcome {
  connection_error,  // GOAWAY with an error code, then the end
  ends,              // the end, with or without a GOAWAY
  stream_error,      // RST_STREAM on stream 1; the connection serves on
  ignored,           // the connection serves on as if it had not come
};

struct InvalidFrames {
  const char* name;
  std::string bytes;  // sent after the preface and an empty SETTINGS
  Outcome outcome;
};

std::string raw_setting(std::uint16_t id, std::uint32_t value) { return h2::settings({{id, value}}); }

std::vector<InvalidFrames> invalid_frames() {
  using namespace h2;
  const std::string ping_request = headers(1, request_fields("GET", "/ping"), true);
  const std::string hpack_index_zero("\x80", 1);  // indexed field 0 does not exist
  auto fields_with = [](const char* name, const char* value) {
    auto fields = request_fields("GET", "/ping");
    fields.emplace_back(name, value);
    return fields;
  };
  return {
      {"DATA on stream 0", frame(DATA, 0, 0, "x"), Outcome::connection_error},
      {"HEADERS on stream 0", frame(HEADERS, END_HEADERS | END_STREAM, 0, header_block(request_fields("GET", "/ping"))),
       Outcome::connection_error},
      {"HEADERS on an even stream", headers(2, request_fields("GET", "/ping"), true), Outcome::connection_error},
      // A HEADERS frame below the highest stream opened, on a stream that is
      // not open: PROTOCOL_ERROR for the connection.
      {"stream ids going down", headers(5, request_fields("GET", "/ping"), true) + ping_request,
       Outcome::connection_error},
      {"SETTINGS of 5 bytes", frame(SETTINGS, 0, 0, std::string(5, '\0')), Outcome::connection_error},
      {"SETTINGS on a stream", frame(SETTINGS, 0, 1, ""), Outcome::connection_error},
      {"SETTINGS ack with a payload", frame(SETTINGS, ACK, 0, std::string(6, '\0')), Outcome::connection_error},
      {"ENABLE_PUSH of 2", raw_setting(0x2, 2), Outcome::connection_error},
      {"INITIAL_WINDOW_SIZE over 2^31-1", raw_setting(0x4, 0x80000000u), Outcome::connection_error},
      {"MAX_FRAME_SIZE under 16384", raw_setting(0x5, 100), Outcome::connection_error},
      {"WINDOW_UPDATE of 0 on the connection", window_update(0, 0), Outcome::connection_error},
      {"connection window past 2^31-1", window_update(0, 0x7fffffff) + window_update(0, 0x7fffffff),
       Outcome::connection_error},
      {"PING of 7 bytes", frame(PING, 0, 0, std::string(7, '\0')), Outcome::connection_error},
      {"PING on a stream", frame(PING, 0, 1, std::string(8, '\0')), Outcome::connection_error},
      {"frame over MAX_FRAME_SIZE", headers(1, request_fields("POST", "/stop"), false) +
                                         frame(DATA, 0, 1, std::string(16385, 'x')),
       Outcome::connection_error},
      {"header block that does not decode", frame(HEADERS, END_HEADERS | END_STREAM, 1, hpack_index_zero),
       Outcome::connection_error},
      {"CONTINUATION without HEADERS", frame(CONTINUATION, END_HEADERS, 1, header_block(request_fields("GET", "/ping"))),
       Outcome::connection_error},
      {"HEADERS cut off by a DATA frame",
       frame(HEADERS, END_STREAM, 1, header_block(request_fields("GET", "/ping"))) + frame(DATA, 0, 1, "x"),
       Outcome::connection_error},
      {"RST_STREAM on an idle stream", rst_stream(1, CANCEL), Outcome::connection_error},
      {"RST_STREAM of 3 bytes", ping_request + frame(RST_STREAM, 0, 1, "abc"), Outcome::connection_error},
      {"PUSH_PROMISE from the client", frame(PUSH_PROMISE, END_HEADERS, 1, std::string(4, '\0') + "\x82"),
       Outcome::connection_error},
      {"padding longer than the frame", frame(HEADERS, END_HEADERS | END_STREAM | PADDED, 1, "\xff"),
       Outcome::connection_error},
      // With no stream open the session has nothing left to do.
      {"GOAWAY from the client", goaway(0, 0) + ping_request, Outcome::ends},
      {"stream depending on itself",
       frame(HEADERS, END_HEADERS | END_STREAM | PRIORITY_FLAG, 1,
             std::string("\0\0\0\x01\x10", 5) + header_block(request_fields("GET", "/ping"))),
       Outcome::connection_error},
      {"request without :path",
       headers(1, {{":method", "GET"}, {":scheme", "http"}, {":authority", "127.0.0.1"}}, true), Outcome::stream_error},
      {"upper-case header name", headers(1, fields_with("X-Upper", "v"), true), Outcome::stream_error},
      {"connection-specific header", headers(1, fields_with("connection", "keep-alive"), true), Outcome::stream_error},
      {"unknown frame type", frame(0xfa, 0xff, 0, "whatever"), Outcome::ignored},
      {"unknown setting", raw_setting(0x7777, 1), Outcome::ignored},
      {"PRIORITY for an idle stream", frame(PRIORITY, 0, 9, std::string("\0\0\0\x03\x10", 5)), Outcome::ignored},
  };
}

TEST_F(BrokenClients, InvalidHttp2Frames) {
  const auto cases = invalid_frames();
  Prober prober;
  expect_no_growth(scale().fault_rounds, [&] {
    for (const auto& invalid : cases) {
      SCOPED_TRACE(invalid.name);
      h2::Client client;
      ASSERT_TRUE(client.open());
      client.send(invalid.bytes);
      figures().faults_tried += 1;
      switch (invalid.outcome) {
        case Outcome::connection_error: {
          const auto reply = client.await_reply(1, std::chrono::seconds(10));
          EXPECT_NE(reply.error, "timeout") << "the connection neither ended nor answered";
          EXPECT_TRUE(client.goaway_seen());
          EXPECT_NE(client.goaway_code(), 0u);
          EXPECT_NE(client.socket().await_end(std::chrono::seconds(10)), Socket::End::timeout);
          break;
        }
        case Outcome::ends:
          EXPECT_NE(client.await_reply(1, std::chrono::seconds(10)).error, "timeout");
          EXPECT_NE(client.socket().await_end(std::chrono::seconds(10)), Socket::End::timeout);
          break;
        case Outcome::stream_error:
          EXPECT_EQ(client.await_reply(1, std::chrono::seconds(10)).error, "reset");
          [[fallthrough]];
        case Outcome::ignored: {
          client.use_streams_from(101);  // above the streams of the cases
          const auto reply = client.exchange("GET", "/ping", std::nullopt, std::chrono::seconds(10));
          EXPECT_EQ(reply.status, 200) << reply.error;
          EXPECT_EQ(reply.body, expected_digest());
          break;
        }
      }
    }
  }, 2 * 1024);
  EXPECT_EQ(prober.stop(), 0u);
}

// Random frames after a good start: whatever they are, the connection
// answers, ends, or sits waiting, and the rest of the service goes on.
TEST_F(BrokenClients, RandomHttp2Frames) {
  std::mt19937 random(47890);
  std::size_t answered = 0, ended = 0, waiting = 0;
  Prober prober;
  expect_no_growth(2, [&] {
  for (std::size_t c = 0; c < scale().random_frame_connections / 2; ++c) {
    h2::Client client;
    ASSERT_TRUE(client.open());
    std::string bytes;
    const int frames = 1 + static_cast<int>(random() % 8);
    for (int f = 0; f < frames; ++f) {
      std::string payload(random() % 48, '\0');
      for (char& byte : payload) byte = static_cast<char>(random());
      bytes += h2::frame(static_cast<std::uint8_t>(random() % 11), static_cast<std::uint8_t>(random()),
                         random() % 4 == 0 ? 0 : random() % 16, payload);
    }
    const auto stream = 101;
    bytes += h2::headers(stream, h2::request_fields("GET", "/ping"), true);
    client.send(bytes);
    const auto reply = client.await_reply(stream, std::chrono::milliseconds(500));
    if (reply.status == 200) {
      ++answered;
    } else if (reply.error == "timeout") {
      ++waiting;
    } else {
      ++ended;
    }
    client.socket().abort();
  }
  }, 2 * 1024);
  figures().faults_tried += scale().random_frame_connections;
  std::cout << "[ figures  ] random frames: " << answered << " connections answered, " << ended << " ended, "
            << waiting << " left waiting" << std::endl;
  EXPECT_EQ(prober.stop(), 0u);
}

// --- framing that leaves doubt -------------------------------------------------

TEST_F(BrokenClients, DoubtfulFramingIsRefusedWhileMemoryStaysPut) {
  // Each request is followed by up to this much more of what never ends,
  // sent as fast as the service takes it (a service that kept it would
  // grow by about as much).
  constexpr std::size_t STREAMED = 8u << 20;
  constexpr std::size_t BURST = 64 * 1024;
  Prober prober;
  long peak_rss = before_.rss_kib;
  std::size_t streamed = 0;  // all that followed the heads, as far as the service took it
  for (const auto& hostile : test::hostile_http1_requests()) {
    SCOPED_TRACE(hostile.name);
    Socket socket;
    socket.send(hostile.head);
    std::string burst;
    while (!hostile.filler.empty() && burst.size() < BURST) burst += hostile.filler;
    // The reply is taken as it comes, before a close can reset what is
    // unread of it.
    std::string pending;
    for (std::size_t sent = 0; !burst.empty() && sent < STREAMED; sent += burst.size()) {
      if (!socket.send(burst)) break;  // the service has closed
      streamed += burst.size();
      pending += socket.receive_some(std::chrono::milliseconds(0));
      if (sent % (1u << 20) < burst.size()) peak_rss = std::max(peak_rss, service_.usage().rss_kib);
    }
    peak_rss = std::max(peak_rss, service_.usage().rss_kib);
    const auto reply = read_http1_reply(socket, pending, std::chrono::seconds(10));
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.closes);
    // Nothing after it: what the bytes after the head looked like was not
    // taken for another request.
    std::string more = pending;
    while (!socket.end_of_stream() && !socket.was_reset()) {
      const std::string got = socket.receive_some(std::chrono::seconds(10));
      if (got.empty()) break;
      more += got;
    }
    EXPECT_EQ(more, "") << "a second reply";
    EXPECT_TRUE(socket.end_of_stream() || socket.was_reset()) << "the connection stayed open";
    figures().faults_tried += 1;
  }
  std::cout << "[ figures  ] doubtful framing: VmRSS " << before_.rss_kib << " KiB before, at most " << peak_rss
            << " KiB while up to " << STREAMED / (1u << 20) << " MiB followed each request ("
            << streamed / (1u << 20) << " MiB in all)" << std::endl;
  if (memory_checked()) EXPECT_LE(peak_rss, before_.rss_kib + 4 * 1024) << "memory grew with what was sent";
  EXPECT_EQ(prober.stop(), 0u);
  expect_freed(settled_usage(), 2 * 1024);
}

}  // namespace
}  // namespace hub::load
