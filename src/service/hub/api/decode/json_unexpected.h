// How a JSON value found in place of the expected one is described in an
// "invalid type" message.
#pragma once

#include <string>
#include <string_view>

#include "api/decode/json_reader.h"

namespace hub::json {

// "integer `-3`", or "floating point `1000.0`": the shortest decimal that
// reads back as the same double, in plain notation, with ".0" when it has no
// fraction.
std::string describe_number(const JsonNumber& number);

// "string \"a\\\"b\"": the text in double quotes, with quote, backslash and
// control characters escaped (\n, \r, \t, otherwise \u{hex}).
std::string describe_string(std::string_view text);

}  // namespace hub::json
