#include "api/decode/json_unexpected.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace hub::json {

namespace {

// Room for the longest plain-notation shortest form of a double (the smallest
// subnormal needs 327 characters).
constexpr std::size_t FIXED_DOUBLE_CAPACITY = 400;

template <class Integer>
std::string decimal(Integer value) {
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  return std::string(digits.data(), end);
}

std::string fixed_decimal(double value) {
  std::array<char, FIXED_DOUBLE_CAPACITY> buffer;
  const auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (error != std::errc{}) return "?";  // cannot happen for a finite double
  std::string text(buffer.data(), end);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

void append_hex_escape(std::string& out, std::uint32_t code_point) {
  constexpr char HEX[] = "0123456789abcdef";
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const std::uint32_t digit = (code_point >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      out += HEX[digit];
      started = true;
    }
  }
  out += '}';
}

}  // namespace

std::string describe_number(const JsonNumber& number) {
  if (const auto* unsigned_value = std::get_if<std::uint64_t>(&number)) {
    return "integer `" + decimal(*unsigned_value) + "`";
  }
  if (const auto* signed_value = std::get_if<std::int64_t>(&number)) {
    return "integer `" + decimal(*signed_value) + "`";
  }
  return "floating point `" + fixed_decimal(std::get<double>(number)) + "`";
}

// The text is valid UTF-8 here; only C0 controls, DEL and the C1 controls
// (U+0080 to U+009F, written C2 80 to C2 9F) are escaped.
std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  out.reserve(out.size() + text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      append_hex_escape(out, c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      append_hex_escape(out, static_cast<unsigned char>(text[++i]));  // C2 xx is U+00xx
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace hub::json
