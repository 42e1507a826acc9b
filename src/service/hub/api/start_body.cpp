/*
 * Gives the start route's two checks as values: an empty optional or decoded parameters let the
 * request go on, a rejection ends it.
 */
#include "api/start_body.h"

#include "api/decode/media_type.h"
#include "api/decode/start_params_decoder.h"

namespace hub {

std::optional<RouteRejection> check_start_content_type(std::optional<std::string_view> content_type) {
  if (!content_type || is_json_content_type(*content_type)) return std::nullopt;
  return RouteRejection{RejectionKind::media_type_refused, {}};
}

boost::system::result<StartParams, RouteRejection> decode_start_body(const BodyResult& body) {
  // Tested first because *body holds text only when the read succeeded.
  if (!body) return RouteRejection{RejectionKind::body_unreadable, body.error()};
  auto params = parse_start_params(*body);
  if (!params) return RouteRejection{RejectionKind::body_undecodable, params.error()};
  return std::move(*params);
}

}  // namespace hub
