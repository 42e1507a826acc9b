// The bytes of a reply over HTTP/1.x: status line with the standard reason
// phrase, lower-case header names, content-length and date, then the body.
#pragma once

#include <string>

#include "api/reply.h"

namespace hub {

// `minor_version` is 0 or 1, as in the request. A reply to HEAD carries the
// headers of the reply but not its body.
std::string http1_reply_bytes(const Reply& reply, unsigned minor_version, bool head_request);

// The same bytes appended to `out`, which a connection keeps from reply to
// reply so that its storage is reused.
void append_http1_reply(std::string& out, const Reply& reply, unsigned minor_version, bool head_request);

}  // namespace hub
