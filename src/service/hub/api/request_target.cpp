/*
 * Splits a request target into path and authority and matches hosts against a fixed list. The
 * parts are views into the text passed in, so they must not outlive it.
 */
#include "api/request_target.h"

#include <array>

#include "ascii_case.h"

namespace hub {

RequestTarget parse_request_target(std::string_view target) {
  RequestTarget parsed;
  const std::size_t scheme_end = target.find("://");
  if (!target.starts_with('/') && scheme_end != std::string_view::npos &&
      target.find_first_of("/?") > scheme_end) {
    std::string_view rest = target.substr(scheme_end + 3);
    const std::size_t authority_end = rest.find_first_of("/?#");
    parsed.authority = rest.substr(0, authority_end);
    target = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  }
  parsed.path = target.substr(0, target.find_first_of("?#"));
  return parsed;
}

std::string_view first_path_segment(std::string_view path) {
  // Only one slash is dropped, so `//ping` yields an empty segment, while `/ping/x` yields `ping`.
  if (path.starts_with('/')) path.remove_prefix(1);
  return path.substr(0, path.find('/'));
}

bool is_allowed_host(std::string_view host) {
  static constexpr std::array<std::string_view, 4> allowed = {"127.0.0.1", "127.0.0.1:47890", "localhost",
                                                              "localhost:47890"};
  for (std::string_view name : allowed)
    if (equals_ignoring_ascii_case(host, name)) return true;
  return false;
}

}  // namespace hub
