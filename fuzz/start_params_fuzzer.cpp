// Fuzzes the start request's decoding as the route runs it: the content type
// check, then the body. Every outcome is checked, not only the absence of
// crashes:
//   - a refused content type is the 415 reply, and the body is not asked for;
//   - a decoded body reaches start_core as exactly two valid UTF-8 strings,
//     which encode back to JSON that decodes to the same two strings;
//   - a refused body is the 400 reply whose message is one of the reader's
//     documented forms, "<message> at line L column C", with L and C inside
//     the body.
//
// Input: the first byte chooses the form. Even: no content-type header, the
// rest is the body. Odd: the rest up to the first line feed is the header's
// value, what follows the line feed is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/decode/media_type.h"
#include "api/decode/start_params_decoder.h"
#include "api/routes.h"
#include "api/start_body.h"
#include "fake_core_control.h"

namespace {

using hub::BlockingAction;
using hub::BodyResult;
using hub::Dispatch;
using hub::RouteChoice;
using hub::Reply;
using hub::RequestHead;
using hub::StartParams;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "start-params-fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check(bool condition, const char* what, std::string_view detail = {}) {
  if (!condition) fail(what, detail);
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length;
    std::uint32_t code;
    if (lead < 0x80) {
      i += 1;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      code = (code << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr std::uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < SMALLEST[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string json_string(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += HEX[byte >> 4];
      out += HEX[byte & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool starts_and_ends(std::string_view text, std::string_view head, std::string_view tail) {
  return text.size() >= head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail);
}

// What "invalid type: " names: the value found in place of the expected one.
bool documented_description(std::string_view found, bool at_top_level) {
  if (found == "null" || found == "boolean `true`" || found == "boolean `false`" || found == "sequence" ||
      found == "map")
    return true;
  if (starts_and_ends(found, "integer `", "`")) {
    std::string_view number = found.substr(9, found.size() - 10);
    if (number.starts_with('-')) number.remove_prefix(1);
    return all_digits(number);
  }
  if (starts_and_ends(found, "floating point `", "`")) {
    // Plain notation, always with a fraction: "1000.0", "-0.0", "0.001".
    std::string_view number = found.substr(16, found.size() - 17);
    if (number.starts_with('-')) number.remove_prefix(1);
    const std::size_t point = number.find('.');
    return point != std::string_view::npos && all_digits(number.substr(0, point)) &&
           all_digits(number.substr(point + 1));
  }
  // Only an object or array is expected at the top level, and a string
  // found there is quoted back.
  return at_top_level && starts_and_ends(found, "string \"", "\"");
}

bool documented_message(std::string_view message) {
  static constexpr std::string_view FIXED[] = {
      "EOF while parsing a list",
      "EOF while parsing an object",
      "EOF while parsing a string",
      "EOF while parsing a value",
      "expected `:`",
      "expected `,` or `]`",
      "expected `,` or `}`",
      "expected ident",
      "expected value",
      "invalid escape",
      "invalid number",
      "number out of range",
      "invalid unicode code point",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "key must be a string",
      "lone leading surrogate in hex escape",
      "trailing comma",
      "trailing characters",
      "unexpected end of hex escape",
      "missing field `path`",
      "missing field `arg`",
      "duplicate field `path`",
      "duplicate field `arg`",
      "invalid length 0, expected struct StartParams with 2 elements",
      "invalid length 1, expected struct StartParams with 2 elements",
  };
  for (const std::string_view fixed : FIXED) {
    if (message == fixed) return true;
  }
  constexpr std::string_view INVALID_TYPE = "invalid type: ";
  if (!message.starts_with(INVALID_TYPE)) return false;
  message.remove_prefix(INVALID_TYPE.size());
  constexpr std::string_view FOR_FIELD = ", expected a string";
  constexpr std::string_view FOR_WHOLE = ", expected struct StartParams";
  if (message.ends_with(FOR_FIELD))
    return documented_description(message.substr(0, message.size() - FOR_FIELD.size()), false);
  if (message.ends_with(FOR_WHOLE))
    return documented_description(message.substr(0, message.size() - FOR_WHOLE.size()), true);
  return false;
}

// "<message> at line L column C", with line L in the body and C no further
// than its end.
void check_refusal(std::string_view error, std::string_view body) {
  constexpr std::string_view AT_LINE = " at line ";
  constexpr std::string_view COLUMN = " column ";
  const std::size_t at = error.rfind(AT_LINE);
  check(at != std::string_view::npos, "no position", error);
  const std::string_view position = error.substr(at + AT_LINE.size());
  const std::size_t column_at = position.find(COLUMN);
  check(column_at != std::string_view::npos, "no column", error);
  const std::string_view line_text = position.substr(0, column_at);
  const std::string_view column_text = position.substr(column_at + COLUMN.size());
  check(all_digits(line_text) && all_digits(column_text) && line_text[0] != '0', "malformed position", error);
  check(line_text.size() < 10 && column_text.size() < 10, "position out of range", error);
  const std::size_t line = std::stoul(std::string(line_text));
  const std::size_t column = std::stoul(std::string(column_text));

  std::size_t line_start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t lf = body.find('\n', line_start);
    check(lf != std::string_view::npos, "line past the body", error);
    line_start = lf + 1;
  }
  const std::size_t line_end = std::min(body.find('\n', line_start), body.size());
  check(column <= line_end - line_start, "column past the line", error);

  check(documented_message(error.substr(0, at)), "undocumented message", error);
}

void check_decoded(const StartParams& params) {
  check(valid_utf8(params.path) && valid_utf8(params.arg), "decoded text is not UTF-8");
  const std::string path = json_string(params.path);
  const std::string arg = json_string(params.arg);
  for (const std::string& again : {"{\"path\":" + path + ",\"arg\":" + arg + "}", "[" + path + "," + arg + "]"}) {
    const auto decoded = hub::parse_start_params(again);
    check(decoded && *decoded == params, "re-encoded params decode differently", again);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::optional<std::string_view> content_type;
  std::string_view body = input;
  if (data[0] & 1) {
    const std::size_t lf = input.find('\n');
    content_type = input.substr(0, lf);
    body = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
  }

  hub::test::FakeCoreControl core;
  RequestHead head;
  head.method = "POST";
  head.target = "/start";
  head.content_type = content_type;

  const RouteChoice route = hub::choose_route(head);
  if (content_type && !hub::is_json_content_type(*content_type)) {
    check(!route.reads_body, "refused content type would read the body", *content_type);
    const Dispatch first = hub::dispatch_request(route, nullptr, core);
    const Reply* refused = std::get_if<Reply>(&first);
    check(refused && refused->status == 415 && refused->body == "The request's content-type is not supported",
          "refused content type without the 415 reply", *content_type);
    check(hub::check_start_content_type(content_type).has_value(), "check and route disagree", *content_type);
    return 0;
  }
  check(route.reads_body, "accepted content type would not read the body");

  const BodyResult read(boost::system::in_place_value, std::string(body));
  const Dispatch second = hub::dispatch_request(route, &read, core);
  const auto parsed = hub::parse_start_params(body);
  if (parsed) {
    const BlockingAction* action = std::get_if<BlockingAction>(&second);
    check(action != nullptr, "decoded body did not start the core");
    const Reply reply = (*action)();
    check(reply.status == 200 && core.starts.size() == 1 && core.starts.front() == *parsed,
          "start_core did not get the decoded params");
    check_decoded(*parsed);
  } else {
    const Reply* refused = std::get_if<Reply>(&second);
    check(refused && refused->status == 400 && refused->body == "Request body deserialize error: " + parsed.error(),
          "refused body without its 400 reply", parsed.error());
    check(core.starts.empty(), "refused body reached start_core");
    check_refusal(parsed.error(), body);
  }
  return 0;
}
