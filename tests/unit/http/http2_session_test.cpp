// The HTTP/2 session against an in-memory client session of the same
// library: bytes move between the two without sockets.
#include "http/http2_session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
// The library's header uses ssize_t, which MSVC does not define.
#if defined(_MSC_VER)
#include <cstdint>
typedef std::intptr_t ssize_t;
#endif
#include <nghttp2/nghttp2.h>

#include "fake_core_control.h"
#include "http2_test_client.h"

namespace hub {
namespace {

constexpr std::string_view DIGEST = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view AUTHORITY = "127.0.0.1:47890";
constexpr std::string_view CLIENT_MAGIC = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The core as these cases see it: a start answers with its path.
struct FakeCore : test::FakeCoreControl {
  FakeCore() {
    digest = std::string(DIGEST);
    logs = "one line\n";
  }
  std::string start_core(StartParams params) override {
    start_reply = "started " + params.path;
    return FakeCoreControl::start_core(std::move(params));
  }
};

using test::Fields;
using test::Response;
using test::TestClient;

// A blocking action held back until the test completes it.
struct HeldAction {
  BlockingAction action;
  std::function<void(Reply)> done;

  void complete() { done(action()); }
};

class Http2SessionTest : public testing::Test {
 protected:
  void use_inline_runner() {
    server = make_session([](BlockingAction action, std::function<void(Reply)> done) { done(action()); });
  }
  void use_holding_runner() {
    server = make_session([this](BlockingAction action, std::function<void(Reply)> done) {
      held.push_back({std::move(action), std::move(done)});
    });
  }

  // Time stands still unless a case moves `now`.
  std::unique_ptr<Http2Session> make_session(ActionRunner runner) {
    auto created = Http2Session::create(core, std::move(runner), [this] { return now; });
    EXPECT_TRUE(created.has_value());
    return created ? std::move(*created) : nullptr;
  }

  // Moves bytes both ways until neither side has more to say.
  void exchange() { exchange(client); }
  void exchange(TestClient& peer) {
    for (int round = 0; round < 1000; ++round) {
      const std::string to_server = peer.take_output();
      if (!to_server.empty()) ASSERT_FALSE(server->feed(to_server));
      std::string to_client;
      ASSERT_FALSE(server->drain(to_client));
      if (!to_client.empty()) peer.receive(to_client);
      if (to_server.empty() && to_client.empty()) return;
    }
    FAIL() << "the sessions never went quiet";
  }

  Response answer(std::int32_t stream_id) {
    exchange();
    return client.responses[stream_id];
  }

  FakeCore core;
  TestClient client;
  std::vector<HeldAction> held;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::unique_ptr<Http2Session> server;
};

const Fields JSON = {{"content-type", "application/json"}};

TEST_F(Http2SessionTest, PingCarriesTheDigestAndExactlyTheReplyHeaders) {
  use_inline_runner();
  const Response response = answer(client.request("GET", "/ping"));
  ASSERT_EQ(response.headers.size(), 4u);
  EXPECT_EQ(response.headers[0], (std::pair<std::string, std::string>{":status", "200"}));
  EXPECT_EQ(response.headers[1], (std::pair<std::string, std::string>{"content-type", "text/plain; charset=utf-8"}));
  EXPECT_EQ(response.headers[2], (std::pair<std::string, std::string>{"content-length", "64"}));
  EXPECT_EQ(response.headers[3].first, "date");
  EXPECT_TRUE(std::regex_match(response.headers[3].second,
                               std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d )"
                                          R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} )"
                                          R"(\d\d:\d\d:\d\d GMT)")))
      << response.headers[3].second;
  EXPECT_EQ(response.body, DIGEST);
  EXPECT_TRUE(response.closed);
  EXPECT_EQ(response.close_code, NGHTTP2_NO_ERROR);
}

TEST_F(Http2SessionTest, RequestsGoThroughTheRoutes) {
  struct Case {
    std::string method;
    std::string path;
    Fields extra;
    std::optional<std::string> body;
    std::string authority;
    std::string status;
    std::optional<std::string> content_type;  // nullopt: no content-type header
    std::string reply_body;
  };
  const std::string json = R"({"path":"/opt/core","arg":"x y"})";
  const std::vector<Case> cases = {
      {"GET", "/logs", {}, {}, std::string(AUTHORITY), "200", "text/plain", "one line\n"},
      {"POST", "/stop", {}, "ignored", std::string(AUTHORITY), "200", TEXT_PLAIN_UTF8, ""},
      {"POST", "/start", {{"content-type", "application/json"}}, json, std::string(AUTHORITY), "200",
       TEXT_PLAIN_UTF8, "started /opt/core"},
      {"POST", "/start", {{"content-type", "text/plain"}}, json, std::string(AUTHORITY), "415", TEXT_PLAIN_UTF8,
       "The request's content-type is not supported"},
      {"POST", "/start", {{"content-type", "application/json"}}, json + std::string(MAX_START_BODY - json.size(), ' '),
       std::string(AUTHORITY), "200", TEXT_PLAIN_UTF8, "started /opt/core"},  // exactly at the limit
      {"POST", "/start", {{"content-type", "application/json"}}, std::string(MAX_START_BODY + 1, ' '),
       std::string(AUTHORITY), "400", TEXT_PLAIN_UTF8, "Request body read error: length limit exceeded"},
      {"POST", "/ping", {}, {}, std::string(AUTHORITY), "405", TEXT_PLAIN_UTF8, "HTTP method not allowed"},
      // The length of the body that is not sent.
      {"HEAD", "/ping", {}, {}, std::string(AUTHORITY), "405", TEXT_PLAIN_UTF8, "HTTP method not allowed"},
      {"GET", "/ping", {{"origin", "http://example.test"}}, {}, std::string(AUTHORITY), "403", TEXT_PLAIN_UTF8,
       "Request origin not allowed"},
      {"GET", "/ping", {}, {}, "evil.example:47890", "403", TEXT_PLAIN_UTF8, "Request host not allowed"},
      // Without :authority the host header is what the host check sees.
      {"GET", "/ping", {{"host", "evil.example"}}, {}, "", "403", TEXT_PLAIN_UTF8, "Request host not allowed"},
      {"GET", "/ping", {{"host", "LOCALHOST:47890"}}, {}, "localhost:47890", "200", TEXT_PLAIN_UTF8,
       std::string(DIGEST)},
  };
  use_inline_runner();
  for (const Case& c : cases) {
    Fields extra = c.extra;
    std::int32_t id;
    if (c.authority.empty()) {
      // No :authority at all: built by hand, the helper always adds one.
      id = -1;
      Fields fields = {{":method", c.method}, {":scheme", "http"}, {":path", c.path}};
      fields.insert(fields.end(), extra.begin(), extra.end());
      std::vector<nghttp2_nv> nva;
      for (auto& [name, value] : fields)
        nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                       name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
      id = nghttp2_submit_request(client.session(), nullptr, nva.data(), nva.size(), nullptr, nullptr);
    } else {
      id = client.request(c.method, c.path, extra, c.body, c.authority);
    }
    const Response response = answer(id);
    SCOPED_TRACE(c.method + " " + c.path + " (" + c.status + ")");
    EXPECT_EQ(response.status(), c.status);
    std::optional<std::string> content_type;
    std::string content_length;
    for (const auto& [name, value] : response.headers) {
      if (name == "content-type") content_type = value;
      if (name == "content-length") content_length = value;
    }
    EXPECT_EQ(content_type, c.content_type);
    EXPECT_EQ(response.body, c.method == "HEAD" ? "" : c.reply_body);
    EXPECT_EQ(content_length, std::to_string(c.reply_body.size()));
    EXPECT_TRUE(response.closed);
    EXPECT_EQ(response.close_code, NGHTTP2_NO_ERROR);
  }
  EXPECT_EQ(core.calls, (std::vector<std::string>{"logs", "stop", "start", "start"}));
  ASSERT_EQ(core.starts.size(), 2u);
  EXPECT_EQ(core.starts[0], (StartParams{"/opt/core", "x y"}));
}

TEST_F(Http2SessionTest, ConcurrentStreamsEachGetTheirOwnReply) {
  use_holding_runner();
  const std::int32_t stop = client.request("POST", "/stop");
  const std::int32_t ping = client.request("GET", "/ping");
  const std::int32_t logs = client.request("GET", "/logs");
  const std::int32_t refused = client.request("PUT", "/stop");
  exchange();
  // The quick ones are answered while stop still waits for its action.
  EXPECT_EQ(client.responses[ping].body, DIGEST);
  EXPECT_EQ(client.responses[logs].body, "one line\n");
  EXPECT_EQ(client.responses[refused].status(), "405");
  EXPECT_FALSE(client.responses[stop].closed);
  ASSERT_EQ(held.size(), 1u);
  held[0].complete();
  exchange();
  EXPECT_EQ(client.responses[stop].status(), "200");
  EXPECT_TRUE(client.responses[stop].closed);
}

TEST_F(Http2SessionTest, AnnouncesItsSettingsAndConnectionWindow) {
  use_inline_runner();
  exchange();
  EXPECT_EQ(client.server_settings, (std::map<std::int32_t, std::uint32_t>{
                                        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1048576},
                                        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384},
                                        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 16777216},
                                    }));
  // A start body at its limit and one stream window beside it.
  EXPECT_EQ(nghttp2_session_get_remote_window_size(client.session()), 2 * 1048576);
  EXPECT_TRUE(server->preface_received());
}

TEST_F(Http2SessionTest, StreamResetWhileItsActionRunsLeavesTheConnectionServing) {
  use_holding_runner();
  const std::int32_t stop = client.request("POST", "/stop");
  exchange();
  ASSERT_EQ(held.size(), 1u);
  client.reset(stop);
  exchange();
  held[0].complete();  // the stream is gone: the reply goes nowhere
  exchange();
  EXPECT_TRUE(client.responses[stop].headers.empty());
  EXPECT_EQ(client.responses[stop].close_code, NGHTTP2_CANCEL);

  const std::int32_t ping = client.request("GET", "/ping");
  EXPECT_EQ(answer(ping).body, DIGEST);
  EXPECT_FALSE(client.goaway_code);
}

TEST_F(Http2SessionTest, ActionFinishingAfterTheSessionEndedIsDropped) {
  use_holding_runner();
  client.request("POST", "/stop");
  exchange();
  ASSERT_EQ(held.size(), 1u);
  server.reset();
  held[0].complete();
  EXPECT_EQ(core.calls, (std::vector<std::string>{"stop"}));
}

TEST_F(Http2SessionTest, PrefaceAndSettingsMayArriveInPieces) {
  use_inline_runner();
  const std::int32_t ping = client.request("GET", "/ping");
  const std::string bytes = client.take_output();
  // The 24-byte client magic, then the 9-byte SETTINGS frame header.
  for (std::size_t piece : {1u, 7u, 23u, 24u, 25u, 32u}) {
    SCOPED_TRACE(piece);
    auto session = make_session([](BlockingAction, std::function<void(Reply)>) {});
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      EXPECT_EQ(session->preface_received(), at >= 33) << "at " << at;
      ASSERT_FALSE(session->feed(std::string_view(bytes).substr(at, piece)));
    }
    EXPECT_TRUE(session->preface_received());
    std::string out;
    ASSERT_FALSE(session->drain(out));
    if (piece == 1) client.receive(out);
  }
  EXPECT_EQ(client.responses[ping].body, DIGEST);
}

TEST_F(Http2SessionTest, AnythingButTheClientPrefaceEndsTheConnection) {
  use_inline_runner();
  for (std::string_view bytes : {std::string_view("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
                                 std::string_view("PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n")}) {
    auto session = make_session([](BlockingAction, std::function<void(Reply)>) {});
    EXPECT_TRUE(session->feed(bytes)) << bytes;
  }
}

TEST_F(Http2SessionTest, MalformedOrOversizedHeadersResetTheStream) {
  use_inline_runner();
  Fields at_limit;
  for (std::size_t i = 4; i < HTTP2_MAX_HEADER_FIELDS; ++i) at_limit.emplace_back("x-field-" + std::to_string(i), "v");
  Fields over_limit = at_limit;
  over_limit.emplace_back("x-one-more", "v");

  struct Case {
    const char* what;
    Fields extra;
    std::uint32_t reset_code;  // NO_ERROR: answered normally
  };
  const std::vector<Case> cases = {
      {"fields at the limit", at_limit, NGHTTP2_NO_ERROR},
      {"one field over the limit", over_limit, NGHTTP2_INTERNAL_ERROR},
      {"host header naming another host", {{"host", "evil.example"}}, NGHTTP2_PROTOCOL_ERROR},
      {"host header naming the same host", {{"host", "127.0.0.1:47890"}}, NGHTTP2_NO_ERROR},
      {"te other than trailers", {{"te", "gzip"}}, NGHTTP2_PROTOCOL_ERROR},
      {"connection-specific field", {{"connection", "keep-alive"}}, NGHTTP2_PROTOCOL_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Response response = answer(client.request("GET", "/ping", c.extra));
    EXPECT_TRUE(response.closed);
    EXPECT_EQ(response.close_code, c.reset_code);
    EXPECT_EQ(response.body, c.reset_code == NGHTTP2_NO_ERROR ? std::string(DIGEST) : "");
  }
  EXPECT_FALSE(client.goaway_code);
  EXPECT_TRUE(core.calls.empty());
}

TEST_F(Http2SessionTest, ManyResetsEndTheConnectionWithGoaway) {
  use_inline_runner();
  for (unsigned i = 0; i <= HTTP2_MAX_STREAM_FAULTS; ++i) {
    const std::int32_t id = client.request("POST", "/start", JSON, std::nullopt, AUTHORITY, /*end_stream=*/false);
    exchange();
    client.reset(id);
    exchange();
    if (i < HTTP2_MAX_STREAM_FAULTS) ASSERT_FALSE(client.goaway_code) << "after " << i + 1 << " resets";
  }
  ASSERT_TRUE(client.goaway_code);
  EXPECT_EQ(*client.goaway_code, NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_TRUE(server->finished());
  EXPECT_TRUE(core.calls.empty());  // no request was ever complete
}

TEST_F(Http2SessionTest, PendingActionsStayBoundedWhenTheirStreamsAreReset) {
  use_holding_runner();
  // Fill the bound with actions whose streams are reset at once (each reset
  // is one fault; the bound stays within the fault budget).
  static_assert(HTTP2_MAX_PENDING_ACTIONS <= HTTP2_MAX_STREAM_FAULTS);
  for (std::size_t i = 0; i < HTTP2_MAX_PENDING_ACTIONS; ++i) {
    const std::int32_t id = client.request("POST", "/stop");
    exchange();
    client.reset(id);
  }
  exchange();
  ASSERT_EQ(held.size(), HTTP2_MAX_PENDING_ACTIONS);

  const std::int32_t refused = client.request("POST", "/stop");
  exchange();
  EXPECT_EQ(client.responses[refused].close_code, NGHTTP2_REFUSED_STREAM);
  EXPECT_EQ(held.size(), HTTP2_MAX_PENDING_ACTIONS);

  held.front().complete();
  const std::int32_t accepted = client.request("POST", "/stop");
  exchange();
  ASSERT_EQ(held.size(), HTTP2_MAX_PENDING_ACTIONS + 1);
  held.back().complete();
  EXPECT_EQ(answer(accepted).status(), "200");
  EXPECT_FALSE(client.goaway_code);
}

// --- bodies, flow control and time limits ------------------------------------

TEST_F(Http2SessionTest, UnfinishedBodiesHoldNoMoreThanTheConnectionWindow) {
  use_inline_runner();
  // A whole body at the limit is consumed (refused, being all spaces) and
  // gives the connection window back.
  const std::int32_t whole = client.request("POST", "/start", JSON, std::string(MAX_START_BODY, ' '));
  EXPECT_EQ(answer(whole).status(), "400");
  EXPECT_EQ(nghttp2_session_get_remote_window_size(client.session()), HTTP2_CONNECTION_WINDOW_SIZE);

  // One body at the limit, sent but not ended; then more streams whose
  // bodies share what is left.
  const std::int32_t first =
      client.request("POST", "/start", JSON, std::string(MAX_START_BODY, ' '), AUTHORITY, /*end_stream=*/false);
  exchange();
  ASSERT_EQ(client.body_bytes_sent(), 2 * MAX_START_BODY);
  std::vector<std::int32_t> others;
  for (int i = 0; i < 5; ++i)
    others.push_back(client.request("POST", "/start", JSON, std::string(MAX_START_BODY, ' '), AUTHORITY,
                                    /*end_stream=*/false));
  exchange();
  // What the client could send on all streams together: the connection
  // window, and no byte more while nothing is consumed.
  EXPECT_EQ(client.body_bytes_sent(), MAX_START_BODY + HTTP2_CONNECTION_WINDOW_SIZE);
  EXPECT_EQ(nghttp2_session_get_remote_window_size(client.session()), 0);
  for (std::int32_t id : others) EXPECT_TRUE(client.responses[id].statuses.empty());

  // The first stream goes: what it held comes back for the others.
  client.reset(first);
  exchange();
  EXPECT_EQ(client.body_bytes_sent(), 2 * MAX_START_BODY + HTTP2_CONNECTION_WINDOW_SIZE);
  EXPECT_TRUE(core.starts.empty());
}

TEST_F(Http2SessionTest, BodiesNoRouteReadsAreDroppedWithTheirWindow) {
  use_holding_runner();
  // Larger than the connection window: it goes through only if the
  // service gives each dropped byte back.
  const std::int32_t stop = client.request("POST", "/stop", {}, std::nullopt, AUTHORITY, /*end_stream=*/false);
  exchange();
  ASSERT_EQ(held.size(), 1u);  // stop runs without waiting for its body
  const std::string body(3 * HTTP2_CONNECTION_WINDOW_SIZE, 'x');
  client.send_body(stop, body, /*end_stream=*/true);
  exchange();
  EXPECT_EQ(client.body_bytes_sent(), body.size());
  held[0].complete();
  EXPECT_EQ(answer(stop).status(), "200");
  EXPECT_EQ(client.responses[stop].close_code, NGHTTP2_NO_ERROR);
}

TEST_F(Http2SessionTest, RepliesThatReadNoBodyComeBeforeIt) {
  struct Case {
    std::string method;
    std::string path;
    Fields extra;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"POST", "/start", {{"content-type", "text/plain"}}, "415"},
      {"POST", "/start", {{"content-type", "text/plain"}, {"expect", "100-continue"}}, "415"},
      {"POST", "/stop", {}, "200"},
      {"POST", "/stop", {{"expect", "100-Continue"}}, "200"},
      {"GET", "/ping", {}, "200"},
      {"GET", "/logs", {}, "200"},
      {"PUT", "/stop", {}, "405"},
      {"POST", "/start", {{"content-type", "application/json"}, {"origin", "http://example.test"}}, "403"},
  };
  use_inline_runner();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " (" + c.status + ")");
    const std::int32_t id =
        client.request(c.method, c.path, c.extra, "the start of a body", AUTHORITY, /*end_stream=*/false);
    // The final reply at once, no 100 before it; the rest of the body is
    // dropped as it comes, and the stream ends with it.
    EXPECT_EQ(answer(id).statuses, std::vector<std::string>{c.status});
    client.end_body(id);
    const Response response = answer(id);
    EXPECT_EQ(response.statuses, std::vector<std::string>{c.status});
    EXPECT_TRUE(response.closed);
    EXPECT_EQ(response.close_code, NGHTTP2_NO_ERROR);
  }
  EXPECT_EQ(core.calls, (std::vector<std::string>{"stop", "stop", "logs"}));
  EXPECT_FALSE(client.goaway_code);
}

TEST_F(Http2SessionTest, ExpectContinueOnStartIsAnsweredWhenItsHeadArrives) {
  use_inline_runner();
  const std::string json = R"({"path":"/opt/core","arg":""})";
  Fields fields = JSON;
  fields.emplace_back("expect", "100-continue");
  const std::int32_t id = client.request("POST", "/start", fields, std::nullopt, AUTHORITY, /*end_stream=*/false);
  exchange();
  EXPECT_EQ(client.responses[id].statuses, std::vector<std::string>{"100"});
  EXPECT_TRUE(core.starts.empty());
  client.send_body(id, json, /*end_stream=*/true);
  const Response response = answer(id);
  EXPECT_EQ(response.statuses, (std::vector<std::string>{"100", "200"}));
  EXPECT_EQ(response.status(), "200");
  EXPECT_EQ(response.body, "started /opt/core");

  // Without the expectation nothing comes before the body.
  const std::int32_t plain = client.request("POST", "/start", JSON, std::nullopt, AUTHORITY, /*end_stream=*/false);
  exchange();
  EXPECT_TRUE(client.responses[plain].statuses.empty());
}

TEST_F(Http2SessionTest, StreamsThatBringNoByteInTimeAreReset) {
  use_inline_runner();
  const auto began = now;
  // A head without its body, and one that brings a byte now and then.
  const std::int32_t silent = client.request("POST", "/start", JSON, std::nullopt, AUTHORITY, /*end_stream=*/false);
  const std::int32_t dripping = client.request("POST", "/start", JSON, std::nullopt, AUTHORITY, /*end_stream=*/false);
  exchange();
  EXPECT_EQ(server->stream_deadline(), began + HTTP2_STREAM_BYTE_TIME_LIMIT);

  now = began + HTTP2_STREAM_BYTE_TIME_LIMIT - std::chrono::seconds(1);
  client.send_body(dripping, "{", /*end_stream=*/false);
  exchange();
  server->expire_stalled_streams();
  exchange();
  EXPECT_FALSE(client.responses[silent].closed);

  now = began + HTTP2_STREAM_BYTE_TIME_LIMIT;
  server->expire_stalled_streams();
  exchange();
  EXPECT_TRUE(client.responses[silent].closed);
  EXPECT_EQ(client.responses[silent].close_code, NGHTTP2_CANCEL);
  EXPECT_FALSE(client.responses[dripping].closed);
  EXPECT_FALSE(client.goaway_code);  // another request is still in progress
  EXPECT_EQ(server->stream_deadline(), began + 2 * HTTP2_STREAM_BYTE_TIME_LIMIT - std::chrono::seconds(1));

  // The last one stalls too: nothing is left, the connection ends.
  now = began + 2 * HTTP2_STREAM_BYTE_TIME_LIMIT;
  server->expire_stalled_streams();
  exchange();
  EXPECT_EQ(client.responses[dripping].close_code, NGHTTP2_CANCEL);
  ASSERT_TRUE(client.goaway_code);
  EXPECT_EQ(*client.goaway_code, NGHTTP2_NO_ERROR);
  EXPECT_TRUE(server->finished());
  EXPECT_TRUE(core.calls.empty());
}

TEST_F(Http2SessionTest, AStalledStreamLeavesAConnectionWithWorkToDo) {
  use_holding_runner();
  const std::int32_t stop = client.request("POST", "/stop");
  const std::int32_t stalled = client.request("POST", "/start", JSON, std::nullopt, AUTHORITY, /*end_stream=*/false);
  exchange();
  ASSERT_EQ(held.size(), 1u);
  now += HTTP2_STREAM_BYTE_TIME_LIMIT;
  server->expire_stalled_streams();
  exchange();
  EXPECT_EQ(client.responses[stalled].close_code, NGHTTP2_CANCEL);
  EXPECT_FALSE(client.goaway_code);
  EXPECT_FALSE(server->stream_deadline());
  held[0].complete();
  EXPECT_EQ(answer(stop).status(), "200");
  EXPECT_EQ(answer(client.request("GET", "/ping")).body, DIGEST);
  EXPECT_FALSE(client.goaway_code);
}

TEST_F(Http2SessionTest, RepliesHeldBackByTheWindowsAreUnsent) {
  use_inline_runner();
  // The client's default windows take 65,535 bytes of the reply.
  TestClient shut(/*opens_windows=*/false);
  core.logs = std::string(100'000, 'l');
  const std::int32_t logs = shut.request("GET", "/logs");
  const auto asked = now;
  exchange(shut);
  EXPECT_EQ(shut.responses[logs].body.size(), 65535u);
  EXPECT_TRUE(server->replies_unsent());
  EXPECT_EQ(server->reply_progress(), asked);
  now += std::chrono::seconds(5);
  exchange(shut);
  EXPECT_EQ(server->reply_progress(), asked);  // nothing moved
  nghttp2_submit_window_update(shut.session(), NGHTTP2_FLAG_NONE, logs, 100'000);
  nghttp2_submit_window_update(shut.session(), NGHTTP2_FLAG_NONE, 0, 100'000);
  exchange(shut);
  EXPECT_EQ(shut.responses[logs].body.size(), 100'000u);
  EXPECT_EQ(server->reply_progress(), now);
  EXPECT_FALSE(server->replies_unsent());
}

// --- stream order ------------------------------------------------------------

// A HEADERS frame as bytes, its fields literal and never indexed, so that
// it can carry any stream id in any order (a client session of the library
// keeps to the rules).
std::string raw_headers(std::int32_t stream_id, const Fields& fields, bool end_stream) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block.push_back('\x10');  // literal, never indexed, new name
    block.push_back(static_cast<char>(name.size()));
    block += name;
    block.push_back(static_cast<char>(value.size()));
    block += value;
  }
  std::string frame;
  frame.push_back(static_cast<char>((block.size() >> 16) & 0xff));
  frame.push_back(static_cast<char>((block.size() >> 8) & 0xff));
  frame.push_back(static_cast<char>(block.size() & 0xff));
  frame.push_back('\x01');  // HEADERS
  frame.push_back(static_cast<char>(0x04 | (end_stream ? 0x01 : 0)));  // END_HEADERS
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((stream_id >> shift) & 0x7f));
  return frame + block;
}

// The error code of the first GOAWAY among `bytes` (whole frames).
std::optional<std::uint32_t> goaway_code(std::string_view bytes) {
  while (bytes.size() >= 9) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    if (bytes.size() < 9 + length) break;
    if (byte(3) == NGHTTP2_GOAWAY && length >= 8) return (byte(13) << 24) | (byte(14) << 16) | (byte(15) << 8) | byte(16);
    bytes.remove_prefix(9 + length);
  }
  return std::nullopt;
}

TEST_F(Http2SessionTest, HeadersOutOfStreamOrderEndTheConnection) {
  const Fields ping = {{":method", "GET"}, {":scheme", "http"}, {":path", "/ping"}, {":authority", "127.0.0.1"}};
  const Fields start = {{":method", "POST"},
                        {":scheme", "http"},
                        {":path", "/start"},
                        {":authority", "127.0.0.1"},
                        {"content-type", "application/json"}};
  const Fields trailer = {{"x-trailer", "1"}};
  struct Frame {
    std::int32_t stream_id;
    const Fields& fields;
    bool end_stream;
  };
  struct Case {
    std::string name;
    std::vector<Frame> frames;
    std::optional<std::uint32_t> goaway;
  };
  const std::vector<Case> cases = {
      {"ids going up", {{1, ping, true}, {3, ping, true}, {7, ping, true}}, std::nullopt},
      {"the same id again, its stream closed", {{1, ping, true}, {1, ping, true}}, NGHTTP2_PROTOCOL_ERROR},
      {"a lower id, never opened", {{5, ping, true}, {3, ping, true}}, NGHTTP2_PROTOCOL_ERROR},
      {"a lower id, closed, below an open stream", {{1, ping, true}, {3, start, false}, {1, ping, true}},
       NGHTTP2_PROTOCOL_ERROR},
      {"trailers on a stream still open", {{1, start, false}, {3, ping, true}, {1, trailer, true}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_inline_runner();
    // Each frame after the replies to the ones before have gone, so that
    // their streams are closed.
    std::string all;
    const auto send = [&](const std::string& bytes) {
      ASSERT_FALSE(server->feed(bytes));
      std::string out;
      do {
        ASSERT_FALSE(server->drain(out));
        all += out;
      } while (!out.empty());
    };
    send(std::string(CLIENT_MAGIC) + std::string("\0\0\0\x04\0\0\0\0\0", 9));  // an empty SETTINGS
    for (const Frame& frame : c.frames) send(raw_headers(frame.stream_id, frame.fields, frame.end_stream));
    EXPECT_EQ(goaway_code(all), c.goaway);
  }
}

// --- reply bounds ------------------------------------------------------------

TEST_F(Http2SessionTest, UnsentRepliesAreBoundedPerConnectionAndForTheService) {
  // Replies of a third of the connection's bound: the fourth does not fit
  // while the windows hold the others back.
  core.logs = std::string(MAX_UNSENT_REPLY_BYTES_PER_CONNECTION / 3 - 1024, 'l');
  struct Case {
    std::string name;
    std::size_t service_bound;
    std::size_t kept;  // replies under way before the next is refused
  };
  const std::vector<Case> cases = {
      {"the connection's bound", MAX_UNSENT_REPLY_BYTES, 3},
      {"the service's bound", MAX_UNSENT_REPLY_BYTES_PER_CONNECTION / 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyBudget budget(c.service_bound);
    server = Http2Session::create(core, [](BlockingAction action, std::function<void(Reply)> done) {
               done(action());
             }, [this] { return now; }, &budget).value();
    TestClient shut(/*opens_windows=*/false);
    std::vector<std::int32_t> logs;
    for (std::size_t i = 0; i <= c.kept; ++i) logs.push_back(shut.request("GET", "/logs"));
    const std::int32_t ping = shut.request("GET", "/ping");
    exchange(shut);
    for (std::size_t i = 0; i < c.kept; ++i) EXPECT_FALSE(shut.responses[logs[i]].closed) << i;
    EXPECT_EQ(shut.responses[logs[c.kept]].close_code, NGHTTP2_REFUSED_STREAM);
    // Small replies still fit (its body waits behind the others' for the
    // connection window).
    EXPECT_EQ(shut.responses[ping].status(), "200");
    EXPECT_EQ(server->unsent_reply_bytes(), c.kept * core.logs.size());
    EXPECT_EQ(budget.held(), c.kept * core.logs.size());

    // A reset gives its share back: the next request fits again.
    shut.reset(logs[0]);
    const std::int32_t again = shut.request("GET", "/logs");
    exchange(shut);
    EXPECT_FALSE(shut.responses[again].closed);
    server.reset();
    EXPECT_EQ(budget.held(), 0u) << "a session that ends gives back what its streams held";
  }
}

TEST_F(Http2SessionTest, AReplyThatMovesTooLittleIsReset) {
  use_inline_runner();
  core.logs = std::string(200'000, 'l');
  TestClient shut(/*opens_windows=*/false);
  // The first takes all of the default connection window (65,535 bytes)
  // and its own; the second gets nothing yet and keeps its stream window.
  const std::int32_t slow = shut.request("GET", "/logs");
  exchange(shut);
  const std::int32_t enough = shut.request("GET", "/logs");
  exchange(shut);
  const auto asked = now;
  ASSERT_EQ(server->stream_deadline(), asked + REPLY_STALL_LIMIT);
  // From then on, every half limit, one byte more of window for the first,
  // and half the minimum more of the connection's, which the second takes.
  for (int step = 1; step <= 4; ++step) {
    now = asked + step * REPLY_STALL_LIMIT / 2;
    nghttp2_submit_window_update(shut.session(), NGHTTP2_FLAG_NONE, slow, 1);
    nghttp2_submit_window_update(shut.session(), NGHTTP2_FLAG_NONE, 0, 1 + MIN_REPLY_PROGRESS_BYTES / 2);
    exchange(shut);
    server->expire_stalled_streams();
    exchange(shut);
    // The first period counts what went at once.
    if (step < 4) EXPECT_FALSE(shut.responses[slow].closed) << step;
  }
  EXPECT_TRUE(shut.responses[slow].closed);
  EXPECT_EQ(shut.responses[slow].close_code, NGHTTP2_CANCEL);
  EXPECT_FALSE(shut.responses[enough].closed);
  EXPECT_GE(shut.responses[enough].body.size(), 2 * MIN_REPLY_PROGRESS_BYTES);
  EXPECT_EQ(server->unsent_reply_bytes(), core.logs.size());  // only the one still moving
}

// Many start streams with large header blocks and bodies that never end:
// their bodies are held unconsumed, so once they add up to the connection
// window the client can send no more DATA, which looks like a service
// that stopped reading. It has not: requests without a body are answered
// on the same connection, and the stalled streams are reset at their time
// limit, which gives the window back.
TEST_F(Http2SessionTest, StartBodiesThatNeverEndHoldTheConnectionWindowNotTheConnection) {
  use_inline_runner();
  // About 120 KB of header fields each (in fields the library can encode).
  Fields large = {{"content-type", "application/json"}};
  for (int i = 0; i < 4; ++i) large.emplace_back("x-padding-" + std::to_string(i), std::string(30'000, 'p'));
  constexpr std::size_t BODY_PART = 40'000;
  std::vector<std::int32_t> starts;
  for (int i = 0; i < 60; ++i)
    starts.push_back(
        client.request("POST", "/start", large, std::string(BODY_PART, ' '), AUTHORITY, /*end_stream=*/false));
  exchange();
  ASSERT_FALSE(client.goaway_code) << *client.goaway_code;
  EXPECT_EQ(nghttp2_session_get_remote_window_size(client.session()), 0);
  EXPECT_EQ(client.body_bytes_sent(), HTTP2_CONNECTION_WINDOW_SIZE);
  const std::size_t whole = HTTP2_CONNECTION_WINDOW_SIZE / BODY_PART;
  std::cout << "[ figures  ] bodies of " << BODY_PART << " bytes: " << whole << " streams fill the window\n";

  const std::int32_t ping = client.request("GET", "/ping");
  EXPECT_EQ(answer(ping).body, DIGEST);

  now += HTTP2_STREAM_BYTE_TIME_LIMIT;
  server->expire_stalled_streams();
  exchange();
  for (std::int32_t id : starts) EXPECT_EQ(client.responses[id].close_code, NGHTTP2_CANCEL) << id;
  EXPECT_TRUE(core.starts.empty());
}

}  // namespace
}  // namespace hub
