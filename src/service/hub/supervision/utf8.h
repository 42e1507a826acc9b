// UTF-8 validation with lossy repair.
#pragma once

#include <string>
#include <string_view>

namespace hub {

bool is_valid_utf8(std::string_view bytes);

// Replaces each invalid sequence (each maximal subpart of one, as Unicode
// recommends) with U+FFFD. Valid input is returned unchanged.
std::string utf8_lossy(std::string bytes);

// Where to cut `text` to at most `limit` bytes without splitting a
// character: its size when it is no longer, otherwise `limit` moved back
// over the continuation bytes (three at most) of a character that would
// not fit.
std::size_t utf8_cut_point(std::string_view text, std::size_t limit);

}  // namespace hub
