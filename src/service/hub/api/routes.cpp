#include "api/routes.h"

#include <array>
#include <memory>

#include "api/request_target.h"
#include "api/start_body.h"

namespace hub {

struct Route {
  enum class Action { ping, start, stop, logs };
  // Whether the route reads the request body; said here only.
  enum class BodyUse { none, read };

  std::string_view method;
  std::string_view segment;
  Action action;
  BodyUse body;
};

namespace {

using Action = Route::Action;
using BodyUse = Route::BodyUse;

// Tried in this order; the first route that accepts a request answers it.
constexpr std::array<Route, 4> ROUTES = {{
    {"GET", "ping", Action::ping, BodyUse::none},
    {"POST", "start", Action::start, BodyUse::read},
    {"POST", "stop", Action::stop, BodyUse::none},
    {"GET", "logs", Action::logs, BodyUse::none},
}};

Reply forbidden(std::string text) { return Reply{403, TEXT_PLAIN_UTF8, std::move(text)}; }

RouteChoice refused(Reply reply) { return RouteChoice{nullptr, std::move(reply), false}; }

// What a route checks of the head before it takes the request: start
// refuses a content type that is not JSON without reading the body.
std::optional<RouteRejection> check_head(const Route& route, const RequestHead& head) {
  if (route.action == Action::start) return check_start_content_type(head.content_type);
  return std::nullopt;
}

}  // namespace

RouteChoice choose_route(const RequestHead& head) {
  // Web pages can reach loopback; client programs send no Origin and name
  // this host, so anything else is refused before any route.
  if (head.has_origin) return refused(forbidden("Request origin not allowed"));
  const RequestTarget target = parse_request_target(head.target);
  if ((head.host && !is_allowed_host(*head.host)) || (target.authority && !is_allowed_host(*target.authority)))
    return refused(forbidden("Request host not allowed"));

  // A route whose method and path match is the only one that can say more
  // than 404 or 405, so its word is final.
  const std::string_view segment = first_path_segment(target.path);
  std::array<RouteRejection, ROUTES.size()> rejections;
  std::size_t count = 0;
  for (const Route& route : ROUTES) {
    if (head.method != route.method) {
      rejections[count++] = {RejectionKind::method_refused, {}};
    } else if (segment != route.segment) {
      rejections[count++] = {RejectionKind::path_mismatch, {}};
    } else if (auto rejection = check_head(route, head)) {
      return refused(render_rejection(*rejection));
    } else {
      return RouteChoice{&route, {}, route.body == BodyUse::read};
    }
  }
  return refused(render_rejection(choose_rejection({rejections.data(), count})));
}

Dispatch dispatch_request(const RouteChoice& choice, const BodyResult* body, CoreControl& core) {
  if (choice.route == nullptr) return choice.refusal;
  switch (choice.route->action) {
    case Action::ping:
      return lasting_text_reply(core.expected_sha256());
    case Action::logs:
      return logs_reply(core.render_logs());
    case Action::stop:
      return BlockingAction([&core] { return text_reply(core.stop_core()); });
    case Action::start: {
      static const BodyResult missing(boost::system::in_place_error, "no body");
      auto params = decode_start_body(body != nullptr ? *body : missing);
      if (!params) return render_rejection(params.error());
      auto owned = std::make_shared<StartParams>(std::move(*params));
      return BlockingAction([&core, owned] { return text_reply(core.start_core(std::move(*owned))); });
    }
  }
  return choice.refusal;
}

}  // namespace hub
