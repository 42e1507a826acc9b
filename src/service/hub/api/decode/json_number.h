// The value of a JSON number whose syntax was already checked.
#pragma once

#include <optional>
#include <string_view>

#include "api/decode/json_reader.h"

namespace hub::json {

// Integers (no fraction, no exponent) that fit 64 bits stay integers, except
// "-0", which only floating point can hold; everything else becomes the
// nearest double. Empty when the magnitude is too large for a double; too
// small a magnitude becomes zero.
std::optional<JsonNumber> number_value(std::string_view text, bool is_integer);

}  // namespace hub::json
