// The reply values of the Control API, shared by both HTTP versions: a
// route's text reply, the logs reply, and the rejections a route yields when
// it does not take a request.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace hub {

using SharedText = std::shared_ptr<const std::string>;

inline constexpr char TEXT_PLAIN_UTF8[] = "text/plain; charset=utf-8";
inline constexpr char TEXT_PLAIN[] = "text/plain";

// What the transport sends: status, content type (empty: no content-type
// header; always one of the static texts above, never owned) and body. The
// transport adds content-length and date.
struct Reply {
  unsigned status = 200;
  std::string_view content_type;
  std::string body;
  // Instead of body: a text shared with whoever rendered it (the logs).
  SharedText shared_body = nullptr;
  // Instead of body: a text that outlives every connection (the pinned
  // digest), sent from where it lies.
  std::string_view lasting_body = {};

  std::string_view body_text() const {
    if (shared_body) return *shared_body;
    return lasting_body.empty() ? std::string_view(body) : lasting_body;
  }
  bool operator==(const Reply& other) const {
    return status == other.status && content_type == other.content_type && body_text() == other.body_text();
  }
};

// Status 200, content type "text/plain; charset=utf-8".
Reply text_reply(std::string text);

// The same, the body a text that outlives the reply and every connection.
Reply lasting_text_reply(std::string_view text);

// Status 200, the single content type "text/plain", the body shared.
Reply logs_reply(SharedText body);

// The HTTP layer's own refusals, answered instead of any route with no body
// and no content type, by both HTTP versions alike.
enum class HttpRefusal {
  malformed,       // 400: the request's framing or head cannot be read
  head_too_large,  // 431: the head is over its limit
};

Reply http_refusal(HttpRefusal refusal);

enum class RejectionKind {
  path_mismatch,       // 404, no body
  method_refused,      // 405 "HTTP method not allowed"
  media_type_refused,  // 415 "The request's content-type is not supported"
  body_unreadable,     // 400 "Request body read error: " + text
  body_undecodable,    // 400 "Request body deserialize error: " + text
};

struct RouteRejection {
  RejectionKind kind;
  std::string text;  // for the two body kinds: what follows their prefix

  unsigned status() const;
  bool operator==(const RouteRejection&) const = default;
};

// The reply a rejection stands for.
Reply render_rejection(const RouteRejection& rejection);

// Picks the rejection to answer with among those of every route, given in
// route order: path mismatches count only when nothing else was said, then
// the higher status wins with 405 below the rest, the earlier route on ties.
const RouteRejection& choose_rejection(std::span<const RouteRejection> rejections);

}  // namespace hub
