#include "api/routes.h"

#include <array>
#include <memory>

#include "api/request_target.h"
#include "api/start_body.h"

namespace hub {

namespace {

enum class Action { ping, start, stop, logs };

struct Route {
  std::string_view method;
  std::string_view segment;
  Action action;
};

// Tried in this order; the first route that accepts a request answers it.
constexpr std::array<Route, 4> ROUTES = {{
    {"GET", "ping", Action::ping},
    {"POST", "start", Action::start},
    {"POST", "stop", Action::stop},
    {"GET", "logs", Action::logs},
}};

Reply forbidden(std::string text) { return Reply{403, TEXT_PLAIN_UTF8, std::move(text)}; }

}  // namespace

bool route_reads_body(const RequestHead& head) {
  return head.method == "POST" && first_path_segment(parse_request_target(head.target).path) == "start";
}

Dispatch dispatch_request(const RequestHead& head, const BodyResult* body, CoreControl& core) {
  // Web pages can reach loopback; client programs send no Origin and name
  // this host, so anything else is refused before any route.
  if (head.has_origin) return forbidden("Request origin not allowed");
  const RequestTarget target = parse_request_target(head.target);
  if ((head.host && !is_allowed_host(*head.host)) || (target.authority && !is_allowed_host(*target.authority)))
    return forbidden("Request host not allowed");

  const std::string_view segment = first_path_segment(target.path);
  std::array<RouteRejection, ROUTES.size()> rejections;
  std::size_t refused = 0;
  for (const Route& route : ROUTES) {
    if (head.method != route.method) {
      rejections[refused++] = {RejectionKind::method_refused, {}};
      continue;
    }
    if (segment != route.segment) {
      rejections[refused++] = {RejectionKind::path_mismatch, {}};
      continue;
    }
    switch (route.action) {
      case Action::ping:
        return lasting_text_reply(core.expected_sha256());
      case Action::logs:
        return logs_reply(core.render_logs());
      case Action::stop:
        return BlockingAction([&core] { return text_reply(core.stop_core()); });
      case Action::start: {
        if (auto refusal = check_start_content_type(head.content_type)) {
          rejections[refused++] = std::move(*refusal);
          continue;
        }
        if (body == nullptr) return NeedsBody{};
        auto params = decode_start_body(*body);
        if (!params) {
          rejections[refused++] = params.error();
          continue;
        }
        auto owned = std::make_shared<StartParams>(std::move(*params));
        return BlockingAction([&core, owned] { return text_reply(core.start_core(std::move(*owned))); });
      }
    }
  }
  return render_rejection(choose_rejection({rejections.data(), refused}));
}

}  // namespace hub
