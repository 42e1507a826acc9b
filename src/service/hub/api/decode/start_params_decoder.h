// Decoding of the start request's body: one JSON text turned into
// StartParams, or into the message that says why it is not one.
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
