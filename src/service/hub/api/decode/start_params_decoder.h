// Decoding of the start request: the content type check, then the body
// turned into StartParams or into the rejection the client receives.
#pragma once

#include <optional>
#include <string_view>

#include <boost/system/result.hpp>

#include "api/reply.h"
#include "api/routes.h"
#include "start_params.h"

namespace hub {

// Whether a content-type header value names JSON: type "application" and a
// subtype "json" (letter case ignored), with or without a "+suffix" and
// parameters. Values with bytes outside visible ASCII and tab, "*/*", and
// values that do not parse as a media type are refused.
bool is_json_content_type(std::string_view value);

// The check before the body is read: no content type passes; a refused one
// gives the media_type_refused rejection.
std::optional<RouteRejection> check_start_content_type(std::optional<std::string_view> content_type);

// Decodes one JSON text, an object with string members "path" and "arg" (other
// members skipped) or an array of exactly two strings. The error is the
// reader's message followed by " at line L column C".
boost::system::result<StartParams, std::string> parse_start_params(std::string_view json);

// The read result of the body, decoded: body_unreadable for a read error,
// body_undecodable for JSON that is not a StartParams.
boost::system::result<StartParams, RouteRejection> decode_start_body(const BodyResult& body);

}  // namespace hub
