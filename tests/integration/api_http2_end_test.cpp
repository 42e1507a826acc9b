// HTTP/2 clients that end their side (a FIN) right after their request: the
// reply still comes whole, as far as the client's windows let it go, and
// then the service closes. Frames are written by hand, so that nothing but
// the request goes out before the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_client.h"
#include "service_under_test.h"
#include "supervision_helpers.h"

namespace hub::test {
namespace {

using namespace std::chrono_literals;
using Service = ServiceUnderTest;

constexpr std::uint8_t DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, WINDOW_UPDATE = 8;
constexpr std::uint8_t END_STREAM = 0x1, END_HEADERS = 0x4;
constexpr std::uint32_t MAX_WINDOW = 0x7fffffff;
constexpr std::uint32_t DEFAULT_WINDOW = 65535;

std::string be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string out = be32(length).substr(1);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += be32(stream);
  out += payload;
  return out;
}

// A header field as a literal with a new name, not indexed, no Huffman
// coding (names and values here are shorter than 127 bytes).
std::string literal(std::string_view name, std::string_view value) {
  std::string out(1, '\0');
  out += static_cast<char>(name.size());
  out += name;
  out += static_cast<char>(value.size());
  out += value;
  return out;
}

std::string request_block(std::string_view method, std::string_view path, bool json = false) {
  std::string block = literal(":method", method) + literal(":scheme", "http") + literal(":path", path) +
                      literal(":authority", "127.0.0.1:47890");
  if (json) block += literal("content-type", "application/json");
  return block;
}

// The preface and our SETTINGS; `open_windows` lets the service send as much
// as it likes on the stream and the connection.
std::string preface(bool open_windows) {
  std::string out("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
  if (!open_windows) return out + frame(SETTINGS, 0, 0, "");
  out += frame(SETTINGS, 0, 0, std::string("\0\x04", 2) + be32(MAX_WINDOW));
  return out + frame(WINDOW_UPDATE, 0, 0, be32(MAX_WINDOW - DEFAULT_WINDOW));
}

// What came on stream 1 before the service closed.
struct StreamOne {
  bool answered_200 = false;  // HEADERS whose block begins with the indexed :status 200
  bool ended = false;         // END_STREAM seen
  bool reset = false;
  std::size_t body_bytes = 0;
};

StreamOne read_stream_one(std::string_view bytes) {
  StreamOne seen;
  while (bytes.size() >= 9) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
    const std::uint8_t type = byte(3), flags = byte(4);
    const std::uint32_t stream = (std::uint32_t{byte(5)} & 0x7f) << 24 | std::uint32_t{byte(6)} << 16 |
                                 std::uint32_t{byte(7)} << 8 | byte(8);
    if (bytes.size() < 9 + length) break;
    const std::string_view payload = bytes.substr(9, length);
    if (stream == 1) {
      if (type == HEADERS && !payload.empty() && static_cast<std::uint8_t>(payload[0]) == 0x88)
        seen.answered_200 = true;
      if (type == DATA) seen.body_bytes += length;
      if ((type == HEADERS || type == DATA) && (flags & END_STREAM)) seen.ended = true;
      if (type == RST_STREAM) seen.reset = true;
    }
    bytes.remove_prefix(9 + length);
  }
  return seen;
}

// Sends `request` after the preface, ends our side, and reads until the
// service closes.
StreamOne exchange_then_end(const std::string& request, bool open_windows) {
  RawConnection connection;
  EXPECT_TRUE(connection.send(preface(open_windows) + request));
  connection.finish_sending();
  std::string received;
  EXPECT_TRUE(connection.closed_by_peer(60s, &received)) << "the service did not close after the client's end";
  return read_stream_one(received);
}

class ApiHttp2End : public testing::Test {
 protected:
  void TearDown() override { http_request({"POST", "/stop", {}, std::nullopt, HttpVersion::http11}); }
};

TEST_F(ApiHttp2End, RequestsThenTheClientsEndGetTheirWholeReplies) {
  // A start whose core writes 100 lines of 40,000 bytes: several MB of logs.
  constexpr std::size_t LINE = 40'000, LINES = 100;
  std::string path;  // escaped for JSON: a Windows path has backslashes
  for (char c : Service::sample_core()) path += c == '\\' ? std::string("\\\\") : std::string(1, c);
  std::string script;
  for (std::size_t i = 0; i < LINES; ++i) script += "bytes:" + std::to_string(LINE) + ";errhex:0a;";
  const std::string json = "{\"path\":\"" + path + "\",\"arg\":\"" + script + "sleep:60000\"}";
  const StreamOne started = exchange_then_end(
      frame(HEADERS, END_HEADERS, 1, request_block("POST", "/start", true)) + frame(DATA, END_STREAM, 1, json), true);
  EXPECT_TRUE(started.answered_200);
  EXPECT_TRUE(started.ended);
  EXPECT_FALSE(started.reset);
  EXPECT_EQ(started.body_bytes, 0u) << "a start that succeeded has an empty body";

  std::string logs;
  ASSERT_TRUE(eventually([&] {
    logs = http_request({"GET", "/logs", {}, std::nullopt, HttpVersion::http11}).body;
    return logs.size() >= LINES * (LINE + 1);
  })) << "the core's lines never reached the logs";

  const std::string get_logs = frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("GET", "/logs"));
  const StreamOne whole = exchange_then_end(get_logs, true);
  EXPECT_TRUE(whole.answered_200);
  EXPECT_TRUE(whole.ended);
  EXPECT_EQ(whole.body_bytes, logs.size());

  // With the windows the protocol starts with, what they hold goes out and
  // the connection closes: no update can come after the client's end.
  const StreamOne held = exchange_then_end(get_logs, false);
  EXPECT_TRUE(held.answered_200);
  EXPECT_FALSE(held.ended);
  EXPECT_EQ(held.body_bytes, DEFAULT_WINDOW);
}

// Frames of stream 1 as they arrive: type and flags, in order.
std::vector<std::pair<std::uint8_t, std::uint8_t>> stream_one_frames(std::string& pending) {
  std::vector<std::pair<std::uint8_t, std::uint8_t>> frames;
  while (pending.size() >= 9) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(pending[i]); };
    const std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
    if (pending.size() < 9 + length) break;
    const std::uint32_t stream = (std::uint32_t{byte(5)} & 0x7f) << 24 | std::uint32_t{byte(6)} << 16 |
                                 std::uint32_t{byte(7)} << 8 | byte(8);
    if (stream == 1) frames.emplace_back(byte(3), byte(4));
    pending.erase(0, 9 + length);
  }
  return frames;
}

TEST_F(ApiHttp2End, ExpectContinueOnStartIsAnsweredBeforeTheBody) {
  RawConnection connection;
  ASSERT_TRUE(connection.send(
      preface(true) +
      frame(HEADERS, END_HEADERS, 1, request_block("POST", "/start", true) + literal("expect", "100-continue"))));
  // The informational reply comes with the body still to be sent: a
  // HEADERS on the stream that does not end it.
  std::string pending;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> seen;
  for (int i = 0; i < 50 && seen.empty(); ++i) {
    pending += connection.receive(65536, 100ms);
    seen = stream_one_frames(pending);
  }
  ASSERT_EQ(seen.size(), 1u) << "no 100 before the body";
  EXPECT_EQ(seen[0].first, HEADERS);
  EXPECT_EQ(seen[0].second & END_STREAM, 0);

  // The final reply once the body has come (a file that does not exist:
  // refused in the reply's text, nothing started).
  ASSERT_TRUE(connection.send(frame(DATA, END_STREAM, 1, R"({"path":"/nonexistent/core","arg":""})")));
  for (int i = 0; i < 100 && seen.size() < 2; ++i) {
    pending += connection.receive(65536, 100ms);
    for (const auto& entry : stream_one_frames(pending)) seen.push_back(entry);
  }
  ASSERT_GE(seen.size(), 2u) << "no final reply after the body";
  EXPECT_EQ(seen[1].first, HEADERS);
}

}  // namespace
}  // namespace hub::test
