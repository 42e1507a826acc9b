// Every route over every HTTP version, with a real client.
#include <gtest/gtest.h>

#include <regex>

#include "http_client.h"
#include "service_under_test.h"
#include "supervision_helpers.h"

namespace hub::test {
namespace {

using Service = ServiceUnderTest;

// The suite's parameter list. The instantiation at the end of the file runs every TEST_P once per
// entry, and each test reads its entry through GetParam, so a version added here repeats all the
// tests over it.
const std::vector<HttpVersion> VERSIONS = {HttpVersion::http10, HttpVersion::http11, HttpVersion::h2c};

// Escapes only newlines, quotes and backslashes. Other control characters, such as a tab, pass
// through raw and would make the JSON invalid, so callers must not put them in either argument.
std::string start_body(const std::string& path, const std::string& arg) {
  auto escape = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      // The backslash goes in first and the shared append below adds the character itself, so a"b
      // becomes a\"b.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  return "{\"path\":\"" + escape(path) + "\",\"arg\":\"" + escape(arg) + "\"}";
}

HttpResponse post_start(const std::string& body, HttpVersion version = HttpVersion::http11,
                        std::vector<std::string> headers = {"Content-Type: application/json"}) {
  return http_request({"POST", "/start", std::move(headers), body, version});
}

HttpResponse get_logs() { return http_request({"GET", "/logs", {}, std::nullopt, HttpVersion::http11}); }

class ApiRoutes : public testing::TestWithParam<HttpVersion> {
 protected:
  // Runs even when an ASSERT has ended the test early, so the service, which all tests share, gets
  // a stop before the next test begins.
  void TearDown() override { http_request({"POST", "/stop", {}, std::nullopt, HttpVersion::http11}); }
};

TEST_P(ApiRoutes, PingAnswersTheTrustedDigest) {
  for (const std::string target : {"/ping", "/ping/", "/ping/anything/else", "/ping?x=1"}) {
    auto reply = http_request({"GET", target, {}, std::nullopt, GetParam()});
    ASSERT_EQ(reply.error, "") << target;
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.body, Service::expected_digest()) << target;
    EXPECT_EQ(reply.values("content-type"), std::vector<std::string>{"text/plain; charset=utf-8"});
    // A SHA-256 digest is 32 bytes, written as two hex digits each.
    EXPECT_EQ(reply.values("content-length"), std::vector<std::string>{"64"});
    // An ASSERT, because the next check indexes element 0.
    ASSERT_EQ(reply.values("date").size(), 1u);
    EXPECT_TRUE(std::regex_match(reply.values("date")[0],
                                 std::regex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT")));
    EXPECT_EQ(reply.headers.size(), 3u) << "only content-type, content-length and date";
  }
}

TEST_P(ApiRoutes, EverythingNoRouteTakesIsMethodNotAllowed) {
  // These are near misses of real routes: another case, a doubled slash, a known path under the
  // wrong method. /p%69ng decodes to /ping, so its 405 shows that paths are matched without
  // decoding.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET", "/Ping"}, {"GET", "/"},       {"GET", "/other"},   {"POST", "/ping"},    {"POST", "/logs"},
      {"GET", "/start"}, {"GET", "/stop"},  {"PUT", "/stop"},    {"DELETE", "/stop"},  {"OPTIONS", "/start"},
      {"GET", "/p%69ng"}, {"GET", "//ping"}, {"HEAD", "/ping"},
  };
  for (const auto& [method, target] : requests) {
    auto reply = http_request({method, target, {}, std::nullopt, GetParam()});
    ASSERT_EQ(reply.error, "") << method << " " << target;
    EXPECT_EQ(reply.status, 405) << method << " " << target;
    EXPECT_EQ(reply.body, method == "HEAD" ? "" : "HTTP method not allowed") << method << " " << target;
    EXPECT_EQ(reply.values("content-type"), std::vector<std::string>{"text/plain; charset=utf-8"});
    // The length of "HTTP method not allowed". HEAD must announce it too, although its body is
    // empty.
    EXPECT_EQ(reply.values("content-length"), std::vector<std::string>{"23"});
    EXPECT_TRUE(reply.values("allow").empty());
  }
}

TEST_P(ApiRoutes, StopAnswersEmptyAndIgnoresItsBody) {
  auto reply = http_request({"POST", "/stop", {}, std::string("ignored body"), GetParam()});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.values("content-length"), std::vector<std::string>{"0"});
  EXPECT_EQ(reply.values("content-type"), std::vector<std::string>{"text/plain; charset=utf-8"});
}

TEST_P(ApiRoutes, LogsCarryTheSingleContentTypeTextPlain) {
  auto reply = http_request({"GET", "/logs", {}, std::nullopt, GetParam()});
  EXPECT_EQ(reply.status, 200);
  // Compares the whole list of values, so a second content-type header fails here just as an added
  // charset would.
  EXPECT_EQ(reply.values("content-type"), std::vector<std::string>{"text/plain"});
}

TEST_P(ApiRoutes, StartRejectionsBeatMethodNotAllowed) {
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string reply;
  };
  // The content type is judged before the body: {} would also fail decoding, yet the first two
  // cases get 415. With no content type given, the body is still decoded. The columns count
  // characters read, so ["a"] fails at 5, its closing bracket.
  const std::vector<Case> cases = {
      {{"Content-Type: text/plain"}, "{}", 415, "The request's content-type is not supported"},
      {{"Content-Type: application/vnd.api+json"}, "{}", 415, "The request's content-type is not supported"},
      {{"Content-Type: application/json"}, "", 400,
       "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
      {{}, "{}", 400, "Request body deserialize error: missing field `path` at line 1 column 2"},
      {{"Content-Type: application/json; charset=utf-8"}, "[\"a\"]", 400,
       "Request body deserialize error: invalid length 1, expected struct StartParams with 2 elements at line 1 "
       "column 5"},
  };
  for (const auto& c : cases) {
    auto reply = post_start(c.body, GetParam(), c.headers);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.reply);
    EXPECT_EQ(reply.values("content-type"), std::vector<std::string>{"text/plain; charset=utf-8"});
  }
}

TEST_P(ApiRoutes, StartRefusesAFileWithAnotherDigest) {
  const std::string missing = Service::service_path_of(Service::local_file("no-such-core"));
  auto reply = post_start(start_body(missing, "x"), GetParam());
  EXPECT_EQ(reply.status, 200);
  // No digest could be taken, so nothing stands between "is: " and the full stop. The status is
  // 200 even for a refusal; only the body tells it from a successful start, which answers with an
  // empty one.
  EXPECT_EQ(reply.body, "The SHA256 hash of the program requesting execution is: . The helper program only allows "
                        "execution of applications with the SHA256 hash: " +
                            Service::expected_digest() + ".");
}

TEST_P(ApiRoutes, StartRunsTheCoreAndLogsShowItsStandardError) {
  // Logs outlive a stop, so the version in the marker keeps a line left by an earlier run from
  // satisfying this one.
  const std::string marker = std::string("hello from ") + version_name(GetParam());
  auto reply = post_start(start_body(Service::sample_core(), "err:" + marker + "\n;sleep:60000"), GetParam());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  // Polls, because the reply to the start may arrive before the core's line has reached the logs.
  EXPECT_TRUE(eventually([&] { return get_logs().body.find(marker + "\n") != std::string::npos; }));
  auto stopped = http_request({"POST", "/stop", {}, std::nullopt, GetParam()});
  EXPECT_EQ(stopped.status, 200);
  EXPECT_NE(get_logs().body.find(marker + "\n"), std::string::npos) << "stop keeps the lines";
}

INSTANTIATE_TEST_SUITE_P(AllVersions, ApiRoutes, testing::ValuesIn(VERSIONS),
                         [](const auto& info) {
                           std::string name = version_name(info.param);
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must stay distinct: HTTP/1.1 would become HTTP11. The
                           // cast is needed because isalnum is undefined for negative char values.
                           name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }), name.end());
                           return name;
                         });

}  // namespace
}  // namespace hub::test
