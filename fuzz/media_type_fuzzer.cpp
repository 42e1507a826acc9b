// Fuzzes the start route's content-type check. The input is the header's
// value. Beside crashes it checks:
//   - the answer does not depend on letter case, since only type and subtype
//     are compared and they without regard to it;
//   - for short values, the answer equals that of a regular expression
//     written from the media-type grammar (type "/" subtype, then ";"
//     parameters of token "=" token-or-quoted-string, white space around
//     the separators and the whole value).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "api/decode/media_type.h"
#include "api/start_body.h"

namespace {

// std::regex backtracks and recurses per character: short values only. The
// white space after a ";" belongs to the parameter, so that runs of it can
// be split only one way.
constexpr std::size_t ORACLE_MAX_LENGTH = 96;

bool grammar_says_json(const std::string& value) {
  for (const char c : value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  if (value == "*/*") return false;
  static const std::regex MEDIA_TYPE(
      R"re(^[ \t]*([!#$%&'*+.^_`|~0-9A-Za-z-]+)/([!#$%&'*+.^_`|~0-9A-Za-z-]+))re"
      R"re((?:[ \t]*;(?:[ \t]*[!#$%&'*+.^_`|~0-9A-Za-z-]+=(?:[!#$%&'*+.^_`|~0-9A-Za-z-]+|"(?:[^"\\]|\\.)*"))?)*)re"
      R"re([ \t]*$)re");
  static const std::regex APPLICATION("^application$", std::regex::icase);
  static const std::regex JSON_SUBTYPE("^json(\\+.*)?$", std::regex::icase);
  std::smatch parts;
  if (!std::regex_match(value, parts, MEDIA_TYPE)) return false;
  return std::regex_match(parts[1].str(), APPLICATION) && std::regex_match(parts[2].str(), JSON_SUBTYPE);
}

std::string with_case_swapped(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

[[noreturn]] void fail(const char* what, std::string_view value) {
  std::fprintf(stderr, "media-type-fuzzer: %s: \"%.*s\"\n", what, static_cast<int>(value.size()), value.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const bool json = hub::is_json_content_type(value);

  if (hub::check_start_content_type(std::string_view(value)).has_value() == json)
    fail("the start check disagrees with the media type check", value);
  if (hub::is_json_content_type(with_case_swapped(value)) != json) fail("the answer depends on letter case", value);
  if (value.size() <= ORACLE_MAX_LENGTH && grammar_says_json(value) != json)
    fail(json ? "accepted against the grammar" : "refused against the grammar", value);
  return 0;
}
