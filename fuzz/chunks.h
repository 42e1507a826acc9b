// Cuts a fuzzer's input into the pieces in which a client's bytes arrive.
// One seed byte picks the cut points, so that the fuzzer can vary them
// independently of the bytes and every input replays the same way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fuzz {

// Bits 0-2 of the seed set the largest piece: 1, 2, 4, ... 64 bytes, or
// (7) everything at once. The other bits seed the lengths, 1 to that size.
inline std::vector<std::string_view> cut_into_chunks(std::string_view bytes, std::uint8_t seed) {
  std::vector<std::string_view> chunks;
  const unsigned size_bits = seed & 7u;
  if (size_bits == 7) {
    if (!bytes.empty()) chunks.push_back(bytes);
    return chunks;
  }
  const std::size_t largest = std::size_t{1} << size_bits;
  std::uint32_t state = 0x9E3779B9u ^ (seed >> 3);
  while (!bytes.empty()) {
    state = state * 1664525u + 1013904223u;
    const std::size_t length = std::min(bytes.size(), 1 + (state >> 16) % largest);
    chunks.push_back(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  return chunks;
}

}  // namespace fuzz
