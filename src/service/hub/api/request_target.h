// The parts of a request target the routes look at.
#pragma once

#include <optional>
#include <string_view>

namespace hub {

struct RequestTarget {
  std::string_view path;                       // without query
  std::optional<std::string_view> authority;   // absolute form only
};

// Splits an origin-form ("/a/b?q") or absolute-form ("http://host/a?q") target.
RequestTarget parse_request_target(std::string_view target);

// The first path segment: after one leading "/", up to the next "/".
std::string_view first_path_segment(std::string_view path);

// Whether a Host value (or authority) names this service on loopback.
bool is_allowed_host(std::string_view host);

}  // namespace hub
