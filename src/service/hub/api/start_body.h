// The start route's view of its request: the content type checked before
// the body is read, then the body decoded into StartParams or into the
// rejection the client receives.
#pragma once

#include <optional>
#include <string_view>

#include <boost/system/result.hpp>

#include "api/reply.h"
#include "api/routes.h"
#include "start_params.h"

namespace hub {

// The check before the body is read: no content type passes; one that does
// not name JSON gives the media_type_refused rejection.
std::optional<RouteRejection> check_start_content_type(std::optional<std::string_view> content_type);

// The read result of the body, decoded: body_unreadable for a read error,
// body_undecodable for JSON that is not a StartParams.
boost::system::result<StartParams, RouteRejection> decode_start_body(const BodyResult& body);

}  // namespace hub
