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
  // What the route checks of the head before it takes the request; a
  // rejection answers at once, without the body. Null: nothing.
  using HeadCheck = std::optional<RouteRejection> (*)(const RequestHead& head);

  std::string_view method;
  std::string_view segment;
  Action action;
  BodyUse body;
  HeadCheck check_head;
};

namespace {

using Action = Route::Action;
using BodyUse = Route::BodyUse;

// start refuses a content type that is not JSON without reading the body.
std::optional<RouteRejection> check_start_head(const RequestHead& head) {
  return check_start_content_type(head.content_type);
}

// Tried in this order; the first route that accepts a request answers it.
constexpr std::array<Route, 4> ROUTES = {{
    {"GET", "ping", Action::ping, BodyUse::none, nullptr},
    {"POST", "start", Action::start, BodyUse::read, &check_start_head},
    {"POST", "stop", Action::stop, BodyUse::none, nullptr},
    {"GET", "logs", Action::logs, BodyUse::none, nullptr},
}};

Reply forbidden(std::string text) { return Reply{403, TEXT_PLAIN_UTF8, std::move(text)}; }

RouteChoice refused(Reply reply) { return RouteChoice{nullptr, std::move(reply), false}; }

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
    } else if (auto rejection = route.check_head != nullptr ? route.check_head(head) : std::nullopt) {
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
