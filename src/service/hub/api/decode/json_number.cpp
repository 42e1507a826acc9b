#include "api/decode/json_number.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

namespace hub::json {

namespace {

constexpr std::uint64_t MAGNITUDE_OF_INT64_MIN = std::uint64_t{1} << 63;

// Whether a decimal text that a double cannot hold is too large rather than
// too small: the power of ten of its first significant digit is not negative.
bool is_too_large(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const std::size_t exponent_start = std::min(text.find_first_of("eE"), text.size());
  const std::string_view mantissa = text.substr(0, exponent_start);
  const std::size_t first_significant = mantissa.find_first_not_of("0.");
  if (first_significant == std::string_view::npos) return false;
  const auto integer_digits = static_cast<std::int64_t>(std::min(mantissa.find('.'), mantissa.size()));
  // Digits before the point count down to 10^0, those after it from 10^-1.
  const auto index = static_cast<std::int64_t>(first_significant);
  std::int64_t order = index < integer_digits ? integer_digits - 1 - index : integer_digits - index;

  // The exponent, saturated: past this bound its sign alone decides.
  constexpr std::int64_t BOUND = 1'000'000'000;
  std::int64_t exponent = 0;
  bool negative_exponent = false;
  std::size_t i = exponent_start + 1;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative_exponent = text[i++] == '-';
  for (; i < text.size(); ++i) exponent = std::min(BOUND, exponent * 10 + (text[i] - '0'));
  order += negative_exponent ? -exponent : exponent;
  return order >= 0;
}

std::optional<std::uint64_t> integer_magnitude(std::string_view digits) {
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return magnitude;
}

}  // namespace

std::optional<JsonNumber> number_value(std::string_view text, bool is_integer) {
  const bool negative = !text.empty() && text.front() == '-';
  if (is_integer) {
    if (const auto magnitude = integer_magnitude(text.substr(negative ? 1 : 0))) {
      if (!negative) return JsonNumber{*magnitude};
      if (*magnitude == 0) return JsonNumber{-0.0};
      if (*magnitude <= MAGNITUDE_OF_INT64_MIN) {
        return JsonNumber{static_cast<std::int64_t>(0 - *magnitude)};
      }
    }
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    if (is_too_large(text)) return std::nullopt;
    return JsonNumber{negative ? -0.0 : 0.0};
  }
  if (error != std::errc{}) return std::nullopt;  // unreachable for checked syntax
  return JsonNumber{value};
}

}  // namespace hub::json
