/*
 * Builds reply values and turns rejections into them. A rejection's kind fixes its status, and
 * that status fixes its rank when choose_rejection compares several; render_rejection then gives
 * the chosen one its body. The two switches over the kind must agree on the status, since one
 * ranks and the other answers.
 */
#include "api/reply.h"

namespace hub {

Reply text_reply(std::string text) { return Reply{200, TEXT_PLAIN_UTF8, std::move(text)}; }

Reply lasting_text_reply(std::string_view text) {
  Reply reply{200, TEXT_PLAIN_UTF8, {}};
  // Only a view is stored, so nothing here keeps the text alive.
  reply.lasting_body = text;
  return reply;
}

Reply logs_reply(SharedText body) {
  Reply reply{200, TEXT_PLAIN, {}, std::move(body)};
  return reply;
}

Reply http_refusal(HttpRefusal refusal) {
  return Reply{refusal == HttpRefusal::head_too_large ? 431u : 400u, "", ""};
}

unsigned RouteRejection::status() const {
  switch (kind) {
    case RejectionKind::path_mismatch: return 404;
    case RejectionKind::method_refused: return 405;
    case RejectionKind::media_type_refused: return 415;
    case RejectionKind::body_unreadable:
    case RejectionKind::body_undecodable: return 400;
  }
  return 404;
}

Reply render_rejection(const RouteRejection& rejection) {
  switch (rejection.kind) {
    case RejectionKind::path_mismatch: return Reply{404, "", ""};
    case RejectionKind::method_refused: return Reply{405, TEXT_PLAIN_UTF8, "HTTP method not allowed"};
    case RejectionKind::media_type_refused:
      return Reply{415, TEXT_PLAIN_UTF8, "The request's content-type is not supported"};
    case RejectionKind::body_unreadable:
      return Reply{400, TEXT_PLAIN_UTF8, "Request body read error: " + rejection.text};
    case RejectionKind::body_undecodable:
      return Reply{400, TEXT_PLAIN_UTF8, "Request body deserialize error: " + rejection.text};
  }
  return Reply{404, "", ""};
}

namespace {

// Rank of a kept rejection: 404 lowest, then 405, then by status.
unsigned rank(const RouteRejection& rejection) {
  // Remapping 404 and 405 puts them below the rest: a 400 keeps rank 400 and beats a 405 of rank
  // 1, while 415 beats 400.
  const unsigned status = rejection.status();
  if (status == 404) return 0;
  if (status == 405) return 1;
  return status;
}

}  // namespace

const RouteRejection& choose_rejection(std::span<const RouteRejection> rejections) {
  // The span must not be empty, as front() has no element to return then. The result refers into
  // the caller's storage.
  const RouteRejection* chosen = &rejections.front();
  for (const RouteRejection& candidate : rejections.subspan(1))
    if (rank(candidate) > rank(*chosen)) chosen = &candidate;  // ties keep the earlier route
  return *chosen;
}

}  // namespace hub
