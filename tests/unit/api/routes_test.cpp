/*
 * Exercises request routing without a network connection. choose_route judges the request head
 * alone, dispatch_request then gives either a finished reply or an action still to be run, and the
 * answer helper joins the two steps for tests that care just about the final reply. A
 * FakeCoreControl stands behind the routes and records the starts and stops that reach it. The
 * last tests take the choice between rejections, and their rendering, on their own.
 */
#include "api/routes.h"

#include <gtest/gtest.h>

#include "fake_core_control.h"

namespace hub {
namespace {

using test::FakeCoreControl;

// Dispatches as a transport does: the body only when the route reads it,
// blocking actions run here.
Reply answer(FakeCoreControl& core, RequestHead head, const std::string& body = {}) {
  const RouteChoice route = choose_route(head);
  const BodyResult read(boost::system::in_place_value, body);
  Dispatch outcome = dispatch_request(route, route.reads_body ? &read : nullptr, core);
  // An action is run on the spot, so its effect on the core has happened by the time this returns.
  if (auto* action = std::get_if<BlockingAction>(&outcome)) return (*action)();
  return std::get<Reply>(outcome);
}

// Parentheses matter here: they make 64 copies of 'd', where braces would make a string of two
// characters. The ping cases need it to equal the digest that the fake core reports.
const std::string DIGEST(64, 'd');
const Reply METHOD_NOT_ALLOWED{405, TEXT_PLAIN_UTF8, "HTTP method not allowed"};
const Reply UNSUPPORTED{415, TEXT_PLAIN_UTF8, "The request's content-type is not supported"};

// The first path segment picks the route, so /ping/x/y and /ping?x=1 both reach ping, as does a
// full URL. It is compared byte for byte: /Ping and /p%69ng do not match, although %69 is an
// encoded i. Paths that match no route are answered with 405, not 404.
TEST(Routes, AnswerEachRequestByTheTable) {
  struct Case {
    std::string method, target;
    std::optional<std::string> content_type;
    std::string body;
    Reply expected;
  };
  const std::vector<Case> cases = {
      {"GET", "/ping", {}, "", {200, TEXT_PLAIN_UTF8, DIGEST}},
      {"GET", "/ping/", {}, "", {200, TEXT_PLAIN_UTF8, DIGEST}},
      {"GET", "/ping/x/y", {}, "", {200, TEXT_PLAIN_UTF8, DIGEST}},
      {"GET", "/ping?x=1", {}, "", {200, TEXT_PLAIN_UTF8, DIGEST}},
      {"GET", "ping", {}, "", {200, TEXT_PLAIN_UTF8, DIGEST}},
      {"GET", "http://127.0.0.1:47890/ping", {}, "", {200, TEXT_PLAIN_UTF8, DIGEST}},
      {"GET", "/logs", {}, "", {200, "text/plain", "a\n\nb\n"}},
      {"POST", "/stop", {}, "", {200, TEXT_PLAIN_UTF8, ""}},
      {"GET", "/Ping", {}, "", METHOD_NOT_ALLOWED},
      {"GET", "/p%69ng", {}, "", METHOD_NOT_ALLOWED},
      {"GET", "//ping", {}, "", METHOD_NOT_ALLOWED},
      {"GET", "/", {}, "", METHOD_NOT_ALLOWED},
      {"GET", "", {}, "", METHOD_NOT_ALLOWED},
      {"POST", "/ping", {}, "", METHOD_NOT_ALLOWED},
      {"POST", "/logs", {}, "", METHOD_NOT_ALLOWED},
      {"GET", "/start", {}, "", METHOD_NOT_ALLOWED},
      {"GET", "/stop", {}, "", METHOD_NOT_ALLOWED},
      {"HEAD", "/ping", {}, "", METHOD_NOT_ALLOWED},
      {"PUT", "/stop", {}, "", METHOD_NOT_ALLOWED},
      {"get", "/ping", {}, "", METHOD_NOT_ALLOWED},
      {"POST", "/start", "text/plain", "{}", UNSUPPORTED},
      {"POST", "/start", "*/*", "{}", UNSUPPORTED},
      {"POST", "/start", {}, "{}",
       {400, TEXT_PLAIN_UTF8, "Request body deserialize error: missing field `path` at line 1 column 2"}},
      {"POST", "/start/extra", "application/json", "", 
       {400, TEXT_PLAIN_UTF8, "Request body deserialize error: EOF while parsing a value at line 1 column 0"}},
      {"POST", "/start", "application/json", "{\"path\":\"p\",\"arg\":\"a\"}", {200, TEXT_PLAIN_UTF8, "started"}},
  };
  for (const auto& c : cases) {
    // A new core for each case keeps starts and stops from carrying over.
    FakeCoreControl core;
    core.start_reply = "started";
    RequestHead head{c.method, c.target};
    // A missing content type stays unset, which is not refused: the body is decoded as JSON and
    // may fail with 400, where text/plain gives 415.
    if (c.content_type) head.content_type = *c.content_type;
    EXPECT_EQ(answer(core, head, c.body), c.expected) << c.method << " " << c.target;
  }
}

// The literal is escaped twice, for C++ and for JSON: four backslashes here are two in the body
// and one in the decoded path.
TEST(Routes, StartHandsTheDecodedParametersToTheCore) {
  FakeCoreControl core;
  answer(core, {"POST", "/start"}, "[\"C:\\\\core.exe\", \"\"]");
  ASSERT_EQ(core.starts.size(), 1u);
  EXPECT_EQ(core.starts[0], (StartParams{"C:\\core.exe", ""}));
}

// Only start reads a body, and only when its head is accepted: every
// refusal is settled by the head alone.
TEST(Routes, OnlyAnAcceptedStartReadsTheBody) {
  struct Case {
    RequestHead head;
    bool reads_body;
    unsigned refusal;  // 0: a route takes it
  };
  const std::vector<Case> cases = {
      {{"POST", "/start", "application/json"}, true, 0},
      {{"POST", "/start"}, true, 0},
      {{"POST", "/start", "text/plain"}, false, 415},
      {{"GET", "/ping"}, false, 0},
      {{"GET", "/logs"}, false, 0},
      {{"POST", "/stop"}, false, 0},
      {{"PUT", "/start", "application/json"}, false, 405},
      {{"POST", "/nothing"}, false, 405},
      {{"POST", "/start", "application/json", true}, false, 403},
  };
  for (const auto& c : cases) {
    const RouteChoice route = choose_route(c.head);
    EXPECT_EQ(route.reads_body, c.reads_body) << c.head.method << " " << c.head.target;
    // The refusal means something only when no route was chosen, so a chosen route is compared as
    // 0.
    EXPECT_EQ(route.route == nullptr ? route.refusal.status : 0u, c.refusal) << c.head.method << " " << c.head.target;
  }
  FakeCoreControl core;
  // A refused choice carries its own reply, so no body is needed to dispatch it.
  EXPECT_EQ(std::get<Reply>(dispatch_request(choose_route({"POST", "/start", "text/plain"}), nullptr, core)),
            UNSUPPORTED);
}

TEST(Routes, StartAndStopRunAsBlockingActions) {
  FakeCoreControl core;
  auto stop = dispatch_request(choose_route({"POST", "/stop"}), nullptr, core);
  ASSERT_TRUE(std::holds_alternative<BlockingAction>(stop));
  EXPECT_EQ(core.stops, 0) << "nothing runs until the transport runs the action";
  std::get<BlockingAction>(stop)();
  EXPECT_EQ(core.stops, 1);
}

// A failed read is answered at once with a reply instead of an action; std::get would throw if an
// action came back. The core must not see a start.
TEST(Routes, BodyReadErrorsAnswerBadRequest) {
  FakeCoreControl core;
  RequestHead head{"POST", "/start", "application/json"};
  BodyResult failed(boost::system::in_place_error, BODY_TOO_LARGE);
  EXPECT_EQ(std::get<Reply>(dispatch_request(choose_route(head), &failed, core)),
            (Reply{400, TEXT_PLAIN_UTF8, "Request body read error: length limit exceeded"}));
  EXPECT_TRUE(core.starts.empty());
}

// The origin is judged before the host, so a request wrong in both gets the origin message. A host
// in the header and one in a full URL must each pass: a localhost header does not excuse a foreign
// target. Letter case is ignored, and the port may be left out or be 47890, but not 80. Even
// /nothing gets 403 here, not 405.
TEST(Routes, WebOriginsAndForeignHostsAreForbiddenBeforeAnyRoute) {
  struct Case {
    bool origin;
    std::optional<std::string> host;
    std::string target;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {true, {}, "/ping", 403, "Request origin not allowed"},
      {true, "evil.example", "/ping", 403, "Request origin not allowed"},
      {false, "evil.example", "/ping", 403, "Request host not allowed"},
      {false, "127.0.0.1:80", "/ping", 403, "Request host not allowed"},
      {false, "localhost.evil", "/ping", 403, "Request host not allowed"},
      {false, "", "/ping", 403, "Request host not allowed"},
      {false, {}, "http://evil.example/ping", 403, "Request host not allowed"},
      {false, "localhost", "http://evil.example:47890/ping", 403, "Request host not allowed"},
      {false, "127.0.0.1", "/ping", 200, DIGEST},
      {false, "127.0.0.1:47890", "/ping", 200, DIGEST},
      {false, "LocalHost", "/ping", 200, DIGEST},
      {false, "localhost:47890", "http://LOCALHOST:47890/ping", 200, DIGEST},
      {false, "evil.example", "/nothing", 403, "Request host not allowed"},
  };
  for (const auto& c : cases) {
    FakeCoreControl core;
    RequestHead head{"GET", c.target};
    head.has_origin = c.origin;
    // Unset leaves the header absent, which is accepted, unlike an empty host, which is refused.
    if (c.host) head.host = *c.host;
    const Reply reply = answer(core, head);
    EXPECT_EQ(reply.status, c.status) << c.target << " host " << c.host.value_or("(none)");
    EXPECT_EQ(reply.body_text(), c.body);
  }
}

// The ranking is not plain numeric order: 404 gives way to 405, 405 to both 400 and 415, and 415
// beats 400. Between equal statuses the earlier entry wins, which is why swapping read and decode
// swaps the result.
TEST(Rejections, TheRuleChoosesByStatus) {
  using K = RejectionKind;
  struct Case {
    std::vector<RouteRejection> rejections;
    RouteRejection chosen;
  };
  const RouteRejection path{K::path_mismatch, ""}, method{K::method_refused, ""}, media{K::media_type_refused, ""},
      read{K::body_unreadable, "r"}, decode{K::body_undecodable, "d"};
  const std::vector<Case> cases = {
      {{path, path, path, path}, path},
      {{path, method, path, path}, method},
      {{method, media, path, method}, media},
      {{method, decode, path, method}, decode},
      {{read, decode}, read},        // equal status: the earlier route
      {{decode, read}, decode},
      {{media, read}, media},        // higher status wins
  };
  for (const auto& c : cases) EXPECT_EQ(choose_rejection(c.rejections), c.chosen);
  EXPECT_EQ(render_rejection(path), (Reply{404, "", ""}));
  EXPECT_EQ(render_rejection(read).body, "Request body read error: r");
  EXPECT_EQ(render_rejection(decode).body, "Request body deserialize error: d");
}

// These replies have neither content type nor body, unlike the routes' own refusals, which explain
// themselves in text.
TEST(Rejections, TheHttpLayersRefusalsCarryOnlyTheirStatus) {
  EXPECT_EQ(http_refusal(HttpRefusal::malformed), (Reply{400, "", ""}));
  EXPECT_EQ(http_refusal(HttpRefusal::head_too_large), (Reply{431, "", ""}));
}

}  // namespace
}  // namespace hub
