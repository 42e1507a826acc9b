// A strict JSON cursor over one buffer, for decoders that know the shape they
// expect: tokens are taken one step at a time, unwanted values are skipped
// without building them, and every failure carries the byte offset at which
// it was detected.
//
// Offsets follow one rule: a byte that was looked at to detect the error
// counts as consumed (peek errors), otherwise the offset is what was consumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <boost/system/result.hpp>

namespace hub::json {

struct JsonError {
  // No conversion from a lone string, so that a result holding a string
  // stays unambiguous.
  JsonError() = default;
  JsonError(std::string message, std::size_t offset) : message(std::move(message)), offset(offset) {}

  std::string message;
  std::size_t offset = 0;  // bytes consumed when the error was detected
};

template <class T>
using JsonResult = boost::system::result<T, JsonError>;

// A number read as a value: unsigned and negative integers that fit 64 bits,
// everything else as floating point.
using JsonNumber = std::variant<std::uint64_t, std::int64_t, double>;

inline constexpr int END_OF_INPUT = -1;

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Skips white space; then the next byte without taking it, or END_OF_INPUT.
  int peek_after_whitespace();
  void take() { ++pos_; }
  std::size_t offset() const { return pos_; }

  // An error detected after what was consumed.
  JsonError error_here(std::string message) const { return {std::move(message), pos_}; }
  // An error detected by looking at the next byte, which counts as consumed.
  JsonError error_at_peek(std::string message) const;

  // The string whose opening quote was taken; its unescaped text is appended
  // to *out, or only checked when out is null.
  JsonResult<void> read_string(std::string* out);

  // The literal whose first letter was taken; `rest` is what must follow.
  JsonResult<void> read_literal(std::string_view rest);

  // The number that starts at the next byte ("-" or a digit). With out null
  // only its syntax is checked, so a skipped number is never out of range.
  JsonResult<void> read_number(JsonNumber* out);

  // Inside an object, after its "{" (first) or after a member's value: takes
  // the "}" and yields false, or takes the separator and the key's opening
  // quote and yields true. The key string itself is left to the caller.
  JsonResult<bool> next_object_key(bool first);

  // After a member's key: the ":".
  JsonResult<void> read_colon();

  // Inside an array, after its "[" (first) or after an element: takes the
  // "]" and yields false, or takes the separator and yields true with the
  // element's first byte not yet taken.
  JsonResult<bool> next_array_element(bool first);

  // Reads and discards one value of any depth. Iterative: the depth is bounded
  // only by the buffer.
  JsonResult<void> skip_value();

 private:
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : END_OF_INPUT; }
  JsonResult<void> read_escape(std::string* out);
  JsonResult<void> read_unicode_escape(std::string* out);
  JsonResult<std::uint16_t> read_hex_quad();
  JsonResult<void> skip_scalar(int first);

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Line (from 1) and column (bytes since the last LF) after `offset` bytes.
struct TextPosition {
  std::size_t line;
  std::size_t column;
};
TextPosition position_of(std::string_view text, std::size_t offset);

}  // namespace hub::json
