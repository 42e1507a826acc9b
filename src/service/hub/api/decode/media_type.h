// The media type check of the start body: whether a content-type value names
// JSON.
#pragma once

#include <string_view>

namespace hub {

// Whether a content-type header value names JSON: type "application" and a
// subtype "json" (letter case ignored), with or without a "+suffix" and
// parameters. Values with bytes outside visible ASCII and tab, "*/*", and
// values that do not parse as a media type are refused.
bool is_json_content_type(std::string_view value);

}  // namespace hub
