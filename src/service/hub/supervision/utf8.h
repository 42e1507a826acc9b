// UTF-8 validation with lossy repair.
#pragma once

#include <string>
#include <string_view>

namespace hub {

bool is_valid_utf8(std::string_view bytes);

// Replaces each invalid sequence (each maximal subpart of one, as Unicode
// recommends) with U+FFFD. Valid input is returned unchanged.
std::string utf8_lossy(std::string bytes);

}  // namespace hub
