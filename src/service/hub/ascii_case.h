// The one ASCII case-insensitive comparison of the hub: header values, host
// names and media types are compared by it, as the C locale the service runs
// in would, without a library call per byte.
#pragma once

#include <cstddef>
#include <string_view>

namespace hub {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `a` and `b` are equal once ASCII letters are lowered; other bytes
// must be equal as they are.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;  // the usual case, without the byte loop
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace hub
