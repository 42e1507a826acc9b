// hub/api/decode: the start body's decoders. A strict JSON reader, its
// numbers, the descriptions of an unexpected value, the start parameters'
// JSON form and the media type check. They work on bytes and strings only:
// they may use start_params.h, the UTF-8 check of hub/supervision, Boost's
// result type and the standard library, and know nothing of routes,
// replies or transports.
//
// This header: one JSON text turned into StartParams, or into the message
// that says why it is not one.
#pragma once

#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "start_params.h"

namespace hub {

// Decodes one JSON text, an object with string members "path" and "arg" (other
// members skipped) or an array of exactly two strings. The error is the
// reader's message followed by " at line L column C".
boost::system::result<StartParams, std::string> parse_start_params(std::string_view json);

}  // namespace hub
