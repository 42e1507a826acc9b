// The content-type check of the start route: a small parser of the media-type
// grammar (type "/" subtype, then ";"-separated parameters) that only answers
// whether the value names JSON.
#include "api/decode/media_type.h"

#include <cstddef>
#include <optional>

#include "ascii_case.h"

namespace hub {

namespace {

struct MediaType {
  std::string_view type;
  std::string_view subtype;
};

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// Visible ASCII and tab only; anything else refuses the value outright.
bool has_only_allowed_bytes(std::string_view value) {
  for (const char c : value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  return true;
}

std::size_t skip_ows(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_ows(text[pos])) ++pos;
  return pos;
}

std::size_t token_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_tchar(text[pos])) ++pos;
  return pos;
}

// End of the quoted-string that opens at text[pos], or npos when it does not
// close. The bytes were already checked, so every byte but an unescaped quote
// is allowed inside.
std::size_t quoted_string_end(std::string_view text, std::size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '"') return pos + 1;
    if (text[pos] == '\\' && ++pos == text.size()) break;
  }
  return std::string_view::npos;
}

// End of the parameter (name "=" token-or-quoted-string) at text[pos], or npos.
std::size_t parameter_end(std::string_view text, std::size_t pos) {
  const std::size_t name_end = token_end(text, pos);
  if (name_end == pos || name_end == text.size() || text[name_end] != '=') {
    return std::string_view::npos;
  }
  const std::size_t value_start = name_end + 1;
  if (value_start < text.size() && text[value_start] == '"') {
    return quoted_string_end(text, value_start);
  }
  const std::size_t value_end = token_end(text, value_start);
  return value_end == value_start ? std::string_view::npos : value_end;
}

// The field value without the white space that surrounds it on the wire.
std::string_view trim_ows(std::string_view value) {
  while (!value.empty() && is_ows(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_ows(value.back())) value.remove_suffix(1);
  return value;
}

std::optional<MediaType> parse_media_type(std::string_view value) {
  const std::size_t slash = token_end(value, 0);
  if (slash == 0 || slash == value.size() || value[slash] != '/') return std::nullopt;
  const std::size_t subtype_end = token_end(value, slash + 1);
  if (subtype_end == slash + 1) return std::nullopt;

  std::size_t pos = subtype_end;
  while (pos < value.size()) {
    pos = skip_ows(value, pos);
    if (pos == value.size() || value[pos] != ';') return std::nullopt;
    pos = skip_ows(value, pos + 1);
    if (pos == value.size() || value[pos] == ';') continue;  // empty parameter
    pos = parameter_end(value, pos);
    if (pos == std::string_view::npos) return std::nullopt;
  }
  return MediaType{value.substr(0, slash), value.substr(slash + 1, subtype_end - slash - 1)};
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  if (!has_only_allowed_bytes(value) || value == "*/*") return false;
  const std::optional<MediaType> media_type = parse_media_type(trim_ows(value));
  if (!media_type || !equals_ignoring_ascii_case(media_type->type, "application")) return false;
  const std::string_view subtype = media_type->subtype;
  return equals_ignoring_ascii_case(subtype.substr(0, subtype.find('+')), "json");
}

}  // namespace hub
