// The JSON form of a start request: an object with string members "path" and
// "arg" (others skipped), or an array of exactly those two strings.
#include <string>

#include "api/decode/json_reader.h"
#include "api/decode/json_unexpected.h"
#include "api/decode/start_params_decoder.h"

namespace hub {

namespace {

using json::END_OF_INPUT;
using json::JsonError;
using json::JsonReader;
using json::JsonResult;

constexpr char EXPECTED_STRUCT[] = "struct StartParams";
constexpr char EXPECTED_STRING[] = "a string";
constexpr char EXPECTED_TWO_ELEMENTS[] = "struct StartParams with 2 elements";

// Reads the value found where something else was expected, for the message.
// A container is described without being entered.
JsonResult<std::string> describe_found_value(JsonReader& reader) {
  struct Literal {
    char first;
    std::string_view rest;
    std::string_view description;
  };
  // The first letters differ, so one peeked byte settles which literal to read; `rest` is what
  // must follow once that byte is taken.
  static constexpr Literal LITERALS[] = {
      {'n', "ull", "null"}, {'t', "rue", "boolean `true`"}, {'f', "alse", "boolean `false`"}};

  const int c = reader.peek_after_whitespace();
  if (c == '[') return std::string("sequence");
  if (c == '{') return std::string("map");
  for (const Literal& literal : LITERALS) {
    if (c != literal.first) continue;
    reader.take();
    // A misspelt literal such as `nul` yields the reader's syntax error instead of a type error.
    if (auto read = reader.read_literal(literal.rest); !read) return read.error();
    return std::string(literal.description);
  }
  if (c == '"') {
    reader.take();
    std::string text;
    if (auto read = reader.read_string(&text); !read) return read.error();
    return json::describe_string(text);
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    json::JsonNumber number;
    if (auto read = reader.read_number(&number); !read) return read.error();
    return json::describe_number(number);
  }
  return reader.error_at_peek(c == END_OF_INPUT ? "EOF while parsing a value" : "expected value");
}

// The error for a value of the wrong type, placed after a scalar was read and
// before a container.
JsonError invalid_type(JsonReader& reader, std::string_view expected) {
  // The found value is read before the message is built, so a syntax error inside it wins over the
  // type error. `{"path":5}` fails at offset 9, after the 5, while `{"path":[5]}` fails at offset
  // 8, since the bracket was only peeked at.
  auto found = describe_found_value(reader);
  if (!found) return found.error();
  return reader.error_here("invalid type: " + *found + ", expected " + std::string(expected));
}

// A member value or array element that must be a string.
JsonResult<void> read_field_string(JsonReader& reader, std::string& field) {
  const int c = reader.peek_after_whitespace();
  if (c == END_OF_INPUT) return reader.error_at_peek("EOF while parsing a value");
  if (c != '"') return invalid_type(reader, EXPECTED_STRING);
  reader.take();
  return reader.read_string(&field);
}

// After the "{".
JsonResult<StartParams> read_object_form(JsonReader& reader) {
  StartParams params;
  struct Field {
    std::string_view name;
    std::string* text;
    bool seen = false;
  };
  // With both members absent, `path` is the one reported, because the final loop stops at the
  // first unseen entry.
  Field fields[] = {{"path", &params.path}, {"arg", &params.arg}};  // in the order they are missed

  std::string key;
  for (bool first = true;; first = false) {
    const auto more = reader.next_object_key(first);
    if (!more) return more.error();
    if (!*more) break;
    // read_string appends, so without this the second key would be joined to the first.
    key.clear();
    if (auto read = reader.read_string(&key); !read) return read.error();

    Field* field = nullptr;
    for (Field& candidate : fields) {
      if (candidate.name == key) field = &candidate;
    }
    // Checked before the colon and value are read, so a repeated key is reported even when its
    // value is malformed. Unknown keys leave `field` null and may repeat.
    if (field && field->seen) {
      // Called only to move past white space, which the reported offset then includes: in
      // `{"path":"a","path" :1}` it is 19, not 18.
      reader.peek_after_whitespace();
      return reader.error_here("duplicate field `" + key + "`");
    }
    if (auto colon = reader.read_colon(); !colon) return colon.error();
    // A known member's text is appended to its empty string in `params`; the duplicate check above
    // ensures that this happens once per field.
    auto value = field ? read_field_string(reader, *field->text) : reader.skip_value();
    if (!value) return value.error();
    if (field) field->seen = true;
  }
  // The closing brace has been taken: these errors are placed after it.
  for (const Field& field : fields) {
    // `{}` ends here with offset 2 and names `path`.
    if (!field.seen) return reader.error_here("missing field `" + std::string(field.name) + "`");
  }
  return params;
}

// After the "[".
JsonResult<StartParams> read_array_form(JsonReader& reader) {
  StartParams params;
  std::string* const fields[] = {&params.path, &params.arg};
  for (std::size_t count = 0; count < 2; ++count) {
    const auto more = reader.next_array_element(count == 0);
    if (!more) return more.error();
    if (!*more) {
      // next_array_element has already taken the closing bracket, so `["a"]` reports length 1 at
      // offset 5, just after it.
      return reader.error_here("invalid length " + std::to_string(count) + ", expected " +
                               EXPECTED_TWO_ELEMENTS);
    }
    if (auto read = read_field_string(reader, *fields[count]); !read) return read.error();
  }
  // Both strings are read, so only the closing bracket is valid now. This is handled here instead
  // of by next_array_element because a further element is an error: `["a","b",]` gives "trailing
  // comma" and `["a","b","c"]` gives "trailing characters".
  switch (reader.peek_after_whitespace()) {
    case ']':
      reader.take();
      return params;
    case ',': {
      reader.take();
      const bool closes = reader.peek_after_whitespace() == ']';
      return reader.error_at_peek(closes ? "trailing comma" : "trailing characters");
    }
    case END_OF_INPUT:
      return reader.error_at_peek("EOF while parsing a list");
    default:
      return reader.error_at_peek("trailing characters");
  }
}

JsonResult<StartParams> read_either_form(JsonReader& reader) {
  switch (reader.peek_after_whitespace()) {
    case END_OF_INPUT: return reader.error_at_peek("EOF while parsing a value");
    case '{': reader.take(); return read_object_form(reader);
    case '[': reader.take(); return read_array_form(reader);
    default: return invalid_type(reader, EXPECTED_STRUCT);
  }
}

JsonResult<StartParams> read_start_params(JsonReader& reader) {
  auto params = read_either_form(reader);
  // Looked at only after success, so an earlier error is kept. White space may follow the value,
  // but any other byte fails the whole text.
  if (params && reader.peek_after_whitespace() != END_OF_INPUT) {
    return reader.error_at_peek("trailing characters");
  }
  return params;
}

}  // namespace

boost::system::result<StartParams, std::string> parse_start_params(std::string_view json) {
  JsonReader reader(json);
  auto params = read_start_params(reader);
  if (params) return std::move(*params);
  const JsonError error = params.error();
  // Line and column are worked out from the full text, and only on failure; the reader itself
  // tracks just the offset.
  const json::TextPosition position = json::position_of(json, error.offset);
  std::string message = error.message + " at line " + std::to_string(position.line) + " column " +
                        std::to_string(position.column);
  // The tag puts the string on the error side explicitly.
  return {boost::system::in_place_error, std::move(message)};
}

}  // namespace hub
