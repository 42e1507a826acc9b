#include "supervision/utf8.h"

#include <cstdint>
#include <cstring>

namespace hub {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the valid sequence at bytes[i], or 0 when it is invalid; then
// *subpart is how many bytes form its maximal subpart (at least 1).
std::size_t sequence_length(std::string_view bytes, std::size_t i, std::size_t* subpart) {
  auto at = [&](std::size_t k) -> int {
    return i + k < bytes.size() ? static_cast<std::uint8_t>(bytes[i + k]) : -1;
  };
  const int lead = at(0);
  std::size_t length;
  int low = 0x80, high = 0xBF;  // range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *subpart = 1;
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const int byte = at(k);
    const bool ok = k == 1 ? byte >= low && byte <= high : byte >= 0x80 && byte <= 0xBF;
    if (!ok) {
      *subpart = k;
      return 0;
    }
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t subpart = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    // Eight ASCII bytes at a time, the common case of a log line.
    for (std::uint64_t word; i + 8 <= bytes.size(); i += 8) {
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080u) break;
    }
    if (i == bytes.size()) break;
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = sequence_length(bytes, i, &subpart);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string utf8_lossy(std::string bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  std::string repaired;
  repaired.reserve(bytes.size() + 8);
  std::size_t subpart = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = sequence_length(bytes, i, &subpart);
    if (length == 0) {
      repaired += REPLACEMENT;
      i += subpart;
    } else {
      repaired.append(bytes, i, length);
      i += length;
    }
  }
  return repaired;
}

std::size_t utf8_cut_point(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  const auto continues = [&](std::size_t i) { return (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80; };
  while (cut > 0 && limit - cut < 3 && continues(cut)) --cut;
  // Four continuation bytes in a row belong to no character: cut anywhere.
  return continues(cut) ? limit : cut;
}

}  // namespace hub
