/*
 * Turns the outcome of reading a start request's body into parameters, keeping a failed read and a
 * failed decode apart as two rejection kinds.
 */
#include "api/decode/start_params_decoder.h"

namespace hub {

boost::system::result<StartParams, RouteRejection> decode_start_body(const BodyResult& body) {
  if (!body) return RouteRejection{RejectionKind::body_unreadable, body.error()};
  auto params = parse_start_params(*body);
  if (!params) return RouteRejection{RejectionKind::body_undecodable, params.error()};
  return std::move(*params);
}

}  // namespace hub
