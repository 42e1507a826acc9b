// What a client sees byte for byte, and how the service treats connections.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

#include "hostile_http1.h"
#include "http_client.h"
#include "non_regular_files.h"
#include "service_under_test.h"
#include "supervision_helpers.h"

namespace hub::test {
namespace {

using namespace std::chrono_literals;
using Service = ServiceUnderTest;

const std::string DATE = "[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT";

std::regex exact_reply(const std::string& status_line, const std::string& content_type, const std::string& body) {
  std::string pattern = status_line + "\r\n";
  if (!content_type.empty()) pattern += "content-type: " + content_type + "\r\n";
  pattern += "content-length: " + std::to_string(body.size()) + "\r\ndate: " + DATE + "\r\n\r\n";
  // The body is literal text; escape what a regex would read otherwise.
  for (char c : body) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return std::regex(pattern);
}

TEST(ApiWire, RepliesAreExactlyTheseBytes) {
  const std::string digest = Service::expected_digest();
  struct Case {
    std::string request;
    std::string status_line, content_type, body;
  };
  const std::vector<Case> cases = {
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n", "HTTP/1.1 200 OK", "text/plain; charset=utf-8", digest},
      {"GET /ping HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "text/plain; charset=utf-8", digest},
      {"POST /stop HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK",
       "text/plain; charset=utf-8", ""},
      {"PUT /stop HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       "text/plain; charset=utf-8", "HTTP method not allowed"},
      {"POST /start HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 415 Unsupported Media Type", "text/plain; charset=utf-8",
       "The request's content-type is not supported"},
      {"POST /start HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 400 Bad Request",
       "text/plain; charset=utf-8", "Request body deserialize error: missing field `path` at line 1 column 2"},
      {"GET http://127.0.0.1:47890/ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n", "HTTP/1.1 200 OK",
       "text/plain; charset=utf-8", digest},
      {"GET /logs HTTP/1.1\r\nHost: localhost\r\nOrigin: http://example.test\r\n\r\n", "HTTP/1.1 403 Forbidden",
       "text/plain; charset=utf-8", "Request origin not allowed"},
  };
  for (const auto& c : cases) {
    RawConnection connection;
    ASSERT_TRUE(connection.send(c.request));
    const std::string reply = connection.receive_reply();
    EXPECT_TRUE(std::regex_match(reply, exact_reply(c.status_line, c.content_type, c.body)))
        << testing::PrintToString(c.request) << "\n got " << testing::PrintToString(reply);
  }
}

TEST(ApiWire, PipelinedRequestsAreAnsweredInOrderAndTheConnectionStaysOpen) {
  RawConnection connection;
  ASSERT_TRUE(connection.send("GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n"
                              "GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n"
                              "POST /stop HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_TRUE(connection.receive_reply().starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(connection.receive_reply().starts_with("HTTP/1.1 405 Method Not Allowed"));
  EXPECT_TRUE(connection.receive_reply().starts_with("HTTP/1.1 200 OK"));
  // Split across writes, byte by byte.
  const std::string request = "GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (char c : request) ASSERT_TRUE(connection.send(std::string(1, c)));
  EXPECT_TRUE(connection.receive_reply().starts_with("HTTP/1.1 200 OK"));
}

TEST(ApiWire, RequestsFromWebPagesAreForbidden) {
  struct Case {
    std::vector<std::string> headers;
    std::string target;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{"Origin: http://example.test"}, "/ping", 403, "Request origin not allowed"},
      {{"Origin: null"}, "/logs", 403, "Request origin not allowed"},
      {{"Host: evil.example"}, "/logs", 403, "Request host not allowed"},
      {{"Host: 127.0.0.1:8080"}, "/ping", 403, "Request host not allowed"},
      {{"Host: LOCALHOST:47890"}, "/ping", 200, Service::expected_digest()},
      {{"Host: localhost"}, "/ping", 200, Service::expected_digest()},
  };
  for (HttpVersion version : {HttpVersion::http11, HttpVersion::h2c})
    for (const auto& c : cases) {
      auto reply = http_request({"GET", c.target, c.headers, std::nullopt, version});
      EXPECT_EQ(reply.status, c.status) << c.headers[0] << " over " << version_name(version);
      EXPECT_EQ(reply.body, c.body) << c.headers[0] << " over " << version_name(version);
    }
  // The connection stays usable after a refusal.
  RawConnection connection;
  ASSERT_TRUE(
      connection.send("GET /ping HTTP/1.1\r\nHost: evil.example\r\n\r\nGET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(connection.receive_reply().starts_with("HTTP/1.1 403 Forbidden"));
  EXPECT_TRUE(connection.receive_reply().starts_with("HTTP/1.1 200 OK"));
  // An absolute-form target names its host too.
  RawConnection absolute;
  ASSERT_TRUE(absolute.send("GET http://evil.example/ping HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(absolute.receive_reply().starts_with("HTTP/1.1 403 Forbidden"));
}

TEST(ApiWire, StartBodiesAreLimitedToOneMebibyte) {
  for (HttpVersion version : {HttpVersion::http11, HttpVersion::h2c}) {
    auto reply = http_request({"POST", "/start", {"Content-Type: application/json"},
                               std::string(1024 * 1024 + 1, ' '), version});
    EXPECT_EQ(reply.status, 400) << version_name(version);
    EXPECT_EQ(reply.body, "Request body read error: length limit exceeded") << version_name(version);
  }
  // Exactly the limit is read and decoded.
  auto at_limit = http_request({"POST", "/start", {"Content-Type: application/json"},
                                std::string(1024 * 1024 - 2, ' ') + "{}", HttpVersion::http11});
  EXPECT_EQ(at_limit.body, "Request body deserialize error: missing field `path` at line 1 column 1048576");

  // A large body sent to a route that does not read it: replied, then closed.
  RawConnection connection;
  ASSERT_TRUE(connection.send("POST /stop HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2097152\r\n\r\n"));
  ASSERT_TRUE(connection.send(std::string(2 * 1024 * 1024, 'x')));
  EXPECT_TRUE(connection.receive_reply().starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(connection.closed_by_peer(10s));
}

TEST(ApiWire, MalformedAndOversizedHeadsAreAnsweredAndClosed) {
  RawConnection garbage;
  ASSERT_TRUE(garbage.send("NOT A REQUEST\r\n\r\n"));
  EXPECT_TRUE(garbage.receive_reply().starts_with("HTTP/1.1 400 Bad Request"));
  EXPECT_TRUE(garbage.closed_by_peer(10s));

  RawConnection oversized;
  ASSERT_TRUE(oversized.send("GET /ping HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n"));
  EXPECT_TRUE(oversized.receive_reply().starts_with("HTTP/1.1 431 Request Header Fields Too Large"));
  EXPECT_TRUE(oversized.closed_by_peer(10s));
}

TEST(ApiWire, TheHeadLimitCountsTheWholeHeadHoweverItArrives) {
  // A head of `size` bytes in all: start line, Host, one padding field.
  const auto head_of_size = [](std::size_t size) {
    const std::string start = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
  };
  struct Case {
    std::size_t size;
    std::size_t first_piece;  // 0: all in one write
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {8192, 0, "HTTP/1.1 200 OK"},
      {8192, 20, "HTTP/1.1 200 OK"},
      {8193, 0, "HTTP/1.1 431 Request Header Fields Too Large"},
      {8193, 20, "HTTP/1.1 431 Request Header Fields Too Large"},  // the start line alone first
      {8193, 4096, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, first piece " + std::to_string(c.first_piece));
    const std::string head = head_of_size(c.size);
    ASSERT_EQ(head.size(), c.size);
    RawConnection connection;
    if (c.first_piece == 0) {
      ASSERT_TRUE(connection.send(head));
    } else {
      ASSERT_TRUE(connection.send(head.substr(0, c.first_piece)));
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(connection.send(head.substr(c.first_piece)));
    }
    EXPECT_TRUE(connection.receive_reply().starts_with(c.status_line));
  }
}

TEST(ApiWire, ASlowHeadAndAStalledBodyAreCutWhileIdleConnectionsStayOpen) {
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n";
  RawConnection idle;
  RawConnection kept;  // idle between two requests
  ASSERT_TRUE(kept.send(ping));
  EXPECT_TRUE(kept.receive_reply().starts_with("HTTP/1.1 200 OK"));
  RawConnection slow;
  ASSERT_TRUE(slow.send("GET /ping HTTP/1.1\r\n"));
  RawConnection stalled;  // a start body begun and never finished
  ASSERT_TRUE(stalled.send("POST /start HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc"));
  RawConnection unbegun;  // a start body announced and never begun
  ASSERT_TRUE(unbegun.send("POST /start HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n"));
  // The limit is 30 seconds for a head, and for each read of a body; the
  // idle connection has sent nothing yet. Neither cut one gets a reply.
  std::string rest;
  EXPECT_TRUE(slow.closed_by_peer(40s, &rest));
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(stalled.closed_by_peer(10s, &rest));
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(unbegun.closed_by_peer(10s, &rest));
  EXPECT_EQ(rest, "");
  ASSERT_TRUE(idle.send(ping));
  EXPECT_TRUE(idle.receive_reply().starts_with("HTTP/1.1 200 OK"));
  ASSERT_TRUE(kept.send(ping));
  EXPECT_TRUE(kept.receive_reply().starts_with("HTTP/1.1 200 OK"));
}

TEST(ApiWire, PingAndLogsAreAnsweredWhileMoreStartsThanWorkersAreBlocked) {
  if (Service::windows()) GTEST_SKIP() << "holds the starts with a sparse file made by the Linux test";
  // A sparse file far too big to hash in the test's time: each start keeps
  // its worker busy reading zeros until the file is cut to nothing.
  const std::string big = Service::local_file("huge-sparse-file");
  const int file = open(big.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(ftruncate(file, off_t{1} << 40), 0);
  std::vector<std::future<HttpResponse>> starts;
  for (int i = 0; i < 6; ++i)
    starts.push_back(std::async(std::launch::async, [&] {
      return http_request({"POST", "/start", {}, "{\"path\":\"" + big + "\",\"arg\":\"\"}", HttpVersion::http11});
    }));
  std::this_thread::sleep_for(500ms);
  for (HttpVersion version : {HttpVersion::http11, HttpVersion::h2c}) {
    EXPECT_EQ(http_request({"GET", "/ping", {}, std::nullopt, version}).status, 200);
    EXPECT_EQ(http_request({"GET", "/logs", {}, std::nullopt, version}).status, 200);
  }
  for (auto& start : starts) EXPECT_EQ(start.wait_for(0s), std::future_status::timeout) << "still hashing";
  // Cut to nothing, the file ends at once for every reader, and every start
  // is refused.
  ASSERT_EQ(ftruncate(file, 0), 0);
  for (auto& start : starts) EXPECT_EQ(start.get().status, 200);
  close(file);
  unlink(big.c_str());
}

TEST(ApiWire, DevicesPipesSocketsAndDirectoriesAreRefusedAtOnce) {
  if (Service::windows()) GTEST_SKIP() << "POSIX file kinds";
  // A FIFO with nobody writing would block the open, /dev/zero would be
  // hashed for ever: the reply coming back at all shows no worker is left
  // reading.
  const std::string fifo = Service::local_file("program-fifo");
  ASSERT_TRUE(make_fifo(fifo));
  const std::string socket_path = Service::local_file("program-socket");
  const BoundUnixSocket listener(socket_path);
  ASSERT_TRUE(listener.bound());

  const std::string refusal = "The SHA256 hash of the program requesting execution is: . The helper program only "
                              "allows execution of applications with the SHA256 hash: " +
                              Service::expected_digest() + ".";
  for (const std::string& path : {std::string("/dev/zero"), std::string("/dev/null"), fifo, socket_path,
                                   std::string("/tmp")}) {
    for (int i = 0; i < 8; ++i) {
      auto reply = http_request({"POST", "/start", {}, "{\"path\":\"" + path + "\",\"arg\":\"\"}",
                                 HttpVersion::http11});
      EXPECT_EQ(reply.status, 200) << path;
      EXPECT_EQ(reply.body, refusal) << path;
    }
  }
  EXPECT_EQ(http_request({"GET", "/ping", {}, std::nullopt, HttpVersion::http11}).status, 200);
  EXPECT_EQ(http_request({"GET", "/logs", {}, std::nullopt, HttpVersion::h2c}).status, 200);
  EXPECT_EQ(http_request({"POST", "/stop", {}, std::nullopt, HttpVersion::http11}).status, 200);
  unlink(socket_path.c_str());
  unlink(fifo.c_str());
}

// A chunked body of `size` bytes of `fill`, in chunks of 64 KiB.
std::string chunked_body(std::size_t size, char fill) {
  std::string body;
  for (std::size_t left = size; left > 0;) {
    const std::size_t piece = std::min<std::size_t>(left, 65536);
    char line[16];
    std::snprintf(line, sizeof line, "%zx\r\n", piece);
    body += line + std::string(piece, fill) + "\r\n";
    left -= piece;
  }
  return body + "0\r\n\r\n";
}

TEST(ApiWire, RepliesSayConnectionCloseWhenTheServiceClosesAndOnlyThen) {
  const std::string host = "Host: 127.0.0.1:47890\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const std::size_t limit = 1024 * 1024;
  const std::string over_limit(limit + 1, ' ');
  const std::string declared_over = "Content-Length: " + std::to_string(over_limit.size()) + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"start body over the limit", "POST /start HTTP/1.1\r\n" + host + json + declared_over + over_limit,
       "HTTP/1.1 400 Bad Request", true},
      {"chunked start body over the limit",
       "POST /start HTTP/1.1\r\n" + host + json + chunked + chunked_body(over_limit.size(), ' '),
       "HTTP/1.1 400 Bad Request", true},
      {"stop body over the limit", "POST /stop HTTP/1.1\r\n" + host + declared_over + over_limit, "HTTP/1.1 200 OK",
       true},
      {"chunked stop body over the limit",
       "POST /stop HTTP/1.1\r\n" + host + chunked + chunked_body(over_limit.size(), 'x'), "HTTP/1.1 200 OK", true},
      {"body over the limit to a 405 route", "PUT /stop HTTP/1.1\r\n" + host + declared_over + over_limit,
       "HTTP/1.1 405 Method Not Allowed", true},
      {"100-continue answered without its body",
       "POST /stop HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n", "HTTP/1.1 200 OK",
       true},
      {"the client asks for the close", "GET /ping HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       "HTTP/1.1 200 OK", true},
      {"a malformed head", "GET /ping HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"kept: ping", "GET /ping HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK", false},
      {"kept: stop with a small body", "POST /stop HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200 OK", false},
      {"kept: chunked stop body with an extension and a trailer",
       "POST /stop HTTP/1.1\r\n" + host + chunked + "3;name=value\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n",
       "HTTP/1.1 200 OK", false},
      {"a body at the limit to a 405 route, answered before it has arrived",
       "PUT /stop HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(limit) + "\r\n\r\n" +
           std::string(limit, 'x'),
       "HTTP/1.1 405 Method Not Allowed", true},
      {"kept: a body that came with the head to a 405 route", "PUT /stop HTTP/1.1\r\n" + host +
           "Content-Length: 3\r\n\r\nabc", "HTTP/1.1 405 Method Not Allowed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection;
    // The service may answer and stop reading before all is sent.
    connection.send(c.request);
    const std::string reply = connection.receive_reply();
    EXPECT_TRUE(reply.starts_with(c.status_line + "\r\n")) << reply;
    if (c.closes) {
      // Lower case, after the other headers.
      EXPECT_NE(reply.find("\r\nconnection: close\r\n\r\n"), std::string::npos) << reply;
      std::string rest;
      EXPECT_TRUE(connection.closed_by_peer(10s, &rest));
      EXPECT_EQ(rest, "");
    } else {
      EXPECT_EQ(reply.find("\r\nconnection:"), std::string::npos) << reply;
      ASSERT_TRUE(connection.send("GET /ping HTTP/1.1\r\n" + host + "\r\n"));
      EXPECT_TRUE(connection.receive_reply().starts_with("HTTP/1.1 200 OK\r\n")) << "the connection serves on";
    }
  }
}

// A route that reads no body, and a start refused by its content type,
// answer as soon as the head is in: a body still to come is never waited
// for, and the reply says that the connection closes.
TEST(ApiWire, RefusalsAndRoutesWithoutABodyNeverWaitForIt) {
  const std::string host = "Host: 127.0.0.1:47890\r\n";
  const std::string announced = "Content-Length: 1000\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"start with a content type it refuses",
       "POST /start HTTP/1.1\r\n" + host + "Content-Type: text/plain\r\n" + announced,
       "HTTP/1.1 415 Unsupported Media Type"},
      {"stop", "POST /stop HTTP/1.1\r\n" + host + announced, "HTTP/1.1 200 OK"},
      {"405", "PUT /stop HTTP/1.1\r\n" + host + announced, "HTTP/1.1 405 Method Not Allowed"},
      {"ping", "GET /ping HTTP/1.1\r\n" + host + announced, "HTTP/1.1 200 OK"},
      {"logs, chunked", "GET /logs HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n10\r\nabc",
       "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection;
    ASSERT_TRUE(connection.send(c.head));
    // Well within the 30 s a begun body is given.
    const std::string reply = connection.receive_reply(5s);
    EXPECT_TRUE(reply.starts_with(c.status_line + "\r\n")) << reply;
    EXPECT_NE(reply.find("\r\nconnection: close\r\n\r\n"), std::string::npos) << reply;
    std::string rest;
    EXPECT_TRUE(connection.closed_by_peer(10s, &rest));
    EXPECT_EQ(rest, "");
  }
}

// Chunked framing waiting for its end may take what the head left of the
// 8 KiB head limit, and not a byte more, however it arrives.
TEST(ApiWire, ChunkFramingGetsExactlyWhatTheHeadLeftOfTheHeadLimit) {
  const std::string head =
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  // The last chunk and a trailer, so that head and framing are `total` bytes.
  const auto framing_for = [&](std::size_t total) {
    const std::string start = "0\r\nX-Pad: ";
    return start + std::string(total - head.size() - start.size() - 4, 'p') + "\r\n\r\n";
  };
  struct Case {
    std::size_t total;
    std::size_t split;  // where the framing is cut into two writes; 0: sent with the head
    const char* body_prefix;
  };
  // An empty body is read, then refused by the decoder; framing past the
  // allowance is a read error.
  const char* decoded = "Request body deserialize error: ";
  const char* refused = "Request body read error: ";
  const std::vector<Case> cases = {
      {8192, 0, decoded}, {8193, 0, refused}, {8192, 100, decoded}, {8193, 100, refused}, {8193, 4000, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " bytes, split at " + std::to_string(c.split));
    const std::string framing = framing_for(c.total);
    ASSERT_EQ(head.size() + framing.size(), c.total);
    RawConnection connection;
    if (c.split == 0) {
      connection.send(head + framing);
    } else {
      ASSERT_TRUE(connection.send(head + framing.substr(0, c.split)));
      std::this_thread::sleep_for(50ms);
      connection.send(framing.substr(c.split));
    }
    const std::string reply = connection.receive_reply();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
    EXPECT_NE(reply.find(std::string("\r\n\r\n") + c.body_prefix), std::string::npos) << reply;
  }
}

TEST(ApiWire, FramingThatLeavesDoubtIsRefusedAndClosedWithNoSecondReply) {
  for (const auto& c : hostile_http1_requests()) {
    SCOPED_TRACE(c.name);
    RawConnection connection;
    ASSERT_TRUE(connection.send(c.head));
    // Past the head limit, short of what could fill the socket buffers.
    for (std::size_t sent = 0; !c.filler.empty() && sent < 64 * 1024; sent += c.filler.size())
      if (!connection.send(c.filler)) break;
    const std::string reply = connection.receive_reply();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
    EXPECT_NE(reply.find("\r\nconnection: close\r\n"), std::string::npos) << reply;
    // Refused by the HTTP layer with an empty body; a start says why its
    // body could not be read.
    if (!c.start) EXPECT_NE(reply.find("\r\ncontent-length: 0\r\n"), std::string::npos) << reply;
    if (c.start) EXPECT_NE(reply.find("\r\n\r\nRequest body read error: "), std::string::npos) << reply;
    std::string rest;
    EXPECT_TRUE(connection.closed_by_peer(10s, &rest));
    EXPECT_EQ(rest, "") << "a second reply";
  }
}

TEST(ApiWire, PythonHttpClientSendsOnAfterEveryCloseItIsTold) {
  // The standard library's client reopens by itself after a reply that
  // says it closes; told nothing, it sends into the closed connection.
  const std::string log = Service::local_file("python-http-client.log");
  const std::string command =
      "python3 '" + std::string(API_TEST_SCRIPTS_DIR) + "/python_http_client_closes.py' > '" + log + "' 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << read_file(log);
}

}  // namespace
}  // namespace hub::test
