/*
 * Reads JSON text in one forward pass; the methods share the cursor pos_, and each leaves it
 * behind what it has accepted. A caller walks a container by asking next_object_key or
 * next_array_element whether another entry follows; for an object, read_string and read_colon come
 * next, before the value. skip_value makes these same calls itself to check and pass over a whole
 * value of any shape. The first error ends the read and is handed up as it is.
 */
#include "api/decode/json_reader.h"

#include <algorithm>
#include <vector>

#include "api/decode/json_number.h"
#include "supervision/utf8.h"

namespace hub::json {

namespace {

// Also the message for a literal or number cut off by the end, and for text that ends right after
// a comma.
constexpr char EOF_IN_VALUE[] = "EOF while parsing a value";
constexpr char EOF_IN_STRING[] = "EOF while parsing a string";
constexpr char EOF_IN_LIST[] = "EOF while parsing a list";
constexpr char EOF_IN_OBJECT[] = "EOF while parsing an object";
constexpr char INVALID_NUMBER[] = "invalid number";
constexpr char UNEXPECTED_END_OF_HEX_ESCAPE[] = "unexpected end of hex escape";
constexpr char LONE_SURROGATE[] = "lone leading surrogate in hex escape";

// Takes an int so that the result of peek(), END_OF_INPUT included, can be tested directly.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Must not be given a surrogate, which would come out as invalid UTF-8; read_unicode_escape
// rejects or combines them first. For example 0x20AC takes the three-byte branch and becomes E2 82
// AC.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

bool is_high_surrogate(std::uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

TextPosition position_of(std::string_view text, std::size_t offset) {
  const std::string_view consumed = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(consumed.begin(), consumed.end(), '\n'));
  const std::size_t last_lf = consumed.rfind('\n');
  const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  return {line, consumed.size() - line_start};
}

// Counts the peeked byte as consumed although pos_ still stands on it, so the column names that
// byte counted from 1. At the end of the text there is no such byte, hence the cap.
JsonError JsonReader::error_at_peek(std::string message) const {
  return {std::move(message), std::min(pos_ + 1, text_.size())};
}

int JsonReader::peek_after_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
  return peek();
}

// ---------------------------------------------------------------------------
// Strings

JsonResult<void> JsonReader::read_string(std::string* out) {
  // The opening quote is already taken. content_start stays put for the UTF-8 check of the whole
  // string, while run_start moves past each escape.
  const std::size_t content_start = pos_;
  std::size_t run_start = pos_;
  bool saw_non_ascii = false;
  for (;;) {
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      saw_non_ascii |= c >= 0x80;
      ++pos_;
    }
    // Has to come before the next byte is taken, as the inner loop also stops at the end of the
    // text.
    if (pos_ == text_.size()) return error_here(EOF_IN_STRING);
    if (out) out->append(text_.substr(run_start, pos_ - run_start));
    const char c = text_[pos_++];
    if (c == '"') {
      // Escapes are ASCII and only yield whole sequences, so checking the raw
      // bytes checks the unescaped text too.
      if (saw_non_ascii && !is_valid_utf8(text_.substr(content_start, pos_ - 1 - content_start))) {
        return error_here("invalid unicode code point");
      }
      return {};
    }
    if (c != '\\') return error_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (auto escaped = read_escape(out); !escaped) return escaped.error();
    // The escape has appended its own result, so the next run starts behind it and the raw
    // backslash sequence is not copied.
    run_start = pos_;
  }
}

JsonResult<void> JsonReader::read_escape(std::string* out) {
  if (pos_ == text_.size()) return error_here(EOF_IN_STRING);
  char unescaped;
  switch (text_[pos_++]) {
    case '"': unescaped = '"'; break;
    case '\\': unescaped = '\\'; break;
    case '/': unescaped = '/'; break;
    case 'b': unescaped = '\b'; break;
    case 'f': unescaped = '\f'; break;
    case 'n': unescaped = '\n'; break;
    case 'r': unescaped = '\r'; break;
    case 't': unescaped = '\t'; break;
    case 'u': return read_unicode_escape(out);
    default: return error_here("invalid escape");
  }
  if (out) *out += unescaped;
  return {};
}

// After "\u": one code unit, or a surrogate pair written as two escapes.
JsonResult<void> JsonReader::read_unicode_escape(std::string* out) {
  const auto first = read_hex_quad();
  if (!first) return first.error();
  const std::uint16_t unit = *first;
  // A low surrogate cannot begin a pair, so it is refused before anything more is read.
  if (is_low_surrogate(unit)) return error_here(LONE_SURROGATE);
  if (!is_high_surrogate(unit)) {
    if (out) append_utf8(*out, unit);
    return {};
  }
  for (const char expected : {'\\', 'u'}) {
    if (pos_ == text_.size()) return error_here(EOF_IN_STRING);
    if (text_[pos_++] != expected) return error_here(UNEXPECTED_END_OF_HEX_ESCAPE);
  }
  const auto second = read_hex_quad();
  if (!second) return second.error();
  if (!is_low_surrogate(*second)) return error_here(LONE_SURROGATE);
  // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  const std::uint32_t code_point = 0x10000 + ((std::uint32_t{unit} - 0xD800) << 10) + (*second - 0xDC00);
  if (out) append_utf8(*out, code_point);
  return {};
}

// Four hex digits, taken whole before they are judged.
JsonResult<std::uint16_t> JsonReader::read_hex_quad() {
  // Moving to the end first places the error there and not at the start of the incomplete quad.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return error_here(EOF_IN_STRING);
  }
  std::uint16_t unit = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit_value(text_[pos_ + i]);
    valid &= digit >= 0;
    // For a bad digit the mask turns -1 into 15; the unit is then meaningless, but valid is
    // already false and it is never returned.
    unit = static_cast<std::uint16_t>((unit << 4) | (digit & 0xF));
  }
  pos_ += 4;
  if (!valid) return error_here("invalid escape");
  return unit;
}

// ---------------------------------------------------------------------------
// Literals and numbers

JsonResult<void> JsonReader::read_literal(std::string_view rest) {
  // rest lacks the first letter, which the caller has taken. What follows the literal is not
  // looked at: of "nullx" the x stays unread.
  for (const char expected : rest) {
    if (pos_ == text_.size()) return error_here(EOF_IN_VALUE);
    if (text_[pos_++] != expected) return error_here("expected ident");
  }
  return {};
}

JsonResult<void> JsonReader::read_number(JsonNumber* out) {
  const std::size_t start = pos_;
  // Unlike strings and literals, a number is entered with its first byte still unread, because the
  // sign and the leading digit decide what may follow.
  if (peek() == '-') take();
  if (pos_ == text_.size()) return error_here(EOF_IN_VALUE);
  const char lead = text_[pos_++];
  if (lead == '0') {
    if (is_digit(peek())) return error_at_peek(INVALID_NUMBER);  // one leading zero at most
  } else if (lead >= '1' && lead <= '9') {
    while (is_digit(peek())) take();
  } else {
    return error_here(INVALID_NUMBER);
  }

  bool is_integer = true;
  if (peek() == '.') {
    take();
    is_integer = false;
    if (!is_digit(peek())) return error_at_peek(peek() == END_OF_INPUT ? EOF_IN_VALUE : INVALID_NUMBER);
    while (is_digit(peek())) take();
  }
  if (peek() == 'e' || peek() == 'E') {
    take();
    is_integer = false;
    if (peek() == '+' || peek() == '-') take();
    if (pos_ == text_.size()) return error_here(EOF_IN_VALUE);
    if (!is_digit(text_[pos_++])) return error_here(INVALID_NUMBER);
    while (is_digit(peek())) take();
  }

  // Without a destination only the syntax is checked, so a skipped 1e999 passes where a read one
  // is out of range.
  if (!out) return {};
  const std::optional<JsonNumber> value = number_value(text_.substr(start, pos_ - start), is_integer);
  if (!value) return error_here("number out of range");
  *out = *value;
  return {};
}

// ---------------------------------------------------------------------------
// Structure

JsonResult<bool> JsonReader::next_object_key(bool first) {
  // Expects the opening brace to be taken. True means the key's opening quote is taken too, so
  // read_string must come next; false means the closing brace is taken.
  int c = peek_after_whitespace();
  if (c == '}') {
    take();
    return false;
  }
  if (!first) {
    if (c == END_OF_INPUT) return error_at_peek(EOF_IN_OBJECT);
    if (c != ',') return error_at_peek("expected `,` or `}`");
    take();
    c = peek_after_whitespace();
    // Needed here because a brace after the comma would otherwise be reported as a key that is not
    // a string.
    if (c == '}') return error_at_peek("trailing comma");
  }
  if (c == END_OF_INPUT) return error_at_peek(first ? EOF_IN_OBJECT : EOF_IN_VALUE);
  if (c != '"') return error_at_peek("key must be a string");
  take();
  return true;
}

JsonResult<void> JsonReader::read_colon() {
  const int c = peek_after_whitespace();
  if (c == ':') {
    take();
    return {};
  }
  return error_at_peek(c == END_OF_INPUT ? EOF_IN_OBJECT : "expected `:`");
}

JsonResult<bool> JsonReader::next_array_element(bool first) {
  int c = peek_after_whitespace();
  if (c == ']') {
    take();
    return false;
  }
  if (!first) {
    if (c == END_OF_INPUT) return error_at_peek(EOF_IN_LIST);
    if (c != ',') return error_at_peek("expected `,` or `]`");
    take();
    c = peek_after_whitespace();
    if (c == ']') return error_at_peek("trailing comma");
  }
  if (c == END_OF_INPUT) return error_at_peek(first ? EOF_IN_LIST : EOF_IN_VALUE);
  // The element's first byte is left unread and unjudged: in "[,1]" the comma is refused only when
  // the value is read.
  return true;
}

JsonResult<void> JsonReader::skip_scalar(int first) {
  switch (first) {
    case '"': take(); return read_string(nullptr);
    case 'n': take(); return read_literal("ull");
    case 't': take(); return read_literal("rue");
    case 'f': take(); return read_literal("alse");
    default:
      if (first == '-' || is_digit(first)) return read_number(nullptr);
      return error_at_peek(first == END_OF_INPUT ? EOF_IN_VALUE : "expected value");
  }
}

JsonResult<void> JsonReader::skip_value() {
  // Nesting is kept here instead of in recursive calls, so deeply nested input grows this vector
  // and not the call stack.
  std::vector<bool> open_is_object;  // the containers entered, innermost last
  for (;;) {
    // A value starts here: a scalar is read whole, a container is entered.
    const int c = peek_after_whitespace();
    bool in_new_container = false;
    if (c == '{' || c == '[') {
      take();
      open_is_object.push_back(c == '{');
      in_new_container = true;
    } else if (auto scalar = skip_scalar(c); !scalar) {
      return scalar.error();
    }

    // Close containers until one has a further element; then read it.
    for (;;) {
      // With no container open, the value just finished was the one to skip; text behind it is
      // left unread.
      if (open_is_object.empty()) return {};
      const bool is_object = open_is_object.back();
      const auto more = is_object ? next_object_key(in_new_container) : next_array_element(in_new_container);
      if (!more) return more.error();
      // Only the first question to a container may go without a comma. In "[[],1]" the inner array
      // closes, and the outer one is then asked with false and requires the comma.
      in_new_container = false;
      if (*more) {
        if (is_object) {
          if (auto key = read_string(nullptr); !key) return key.error();
          if (auto colon = read_colon(); !colon) return colon.error();
        }
        break;
      }
      // A closed container is itself a finished entry of its parent, so the loop goes on to ask
      // the parent.
      open_is_object.pop_back();
    }
  }
}

}  // namespace hub::json
