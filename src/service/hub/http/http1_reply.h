// The bytes of a reply over HTTP/1.x: status line with the standard reason
// phrase, lower-case header names, content-length and date (and connection
// when the service closes after an HTTP/1.1 reply), then the body.
#pragma once

#include <string>

#include "api/reply.h"

namespace hub {

// `minor_version` is 0 or 1, as in the request. A reply to HEAD carries the
// headers of the reply but not its body. `closes`: the service ends the
// connection after this reply; over HTTP/1.1 the reply then says
// `connection: close`, so that the client does not send on it again
// (HTTP/1.0 connections close after every reply and are told nothing).
std::string http1_reply_bytes(const Reply& reply, unsigned minor_version, bool head_request, bool closes);

// The same bytes appended to `out`, which a connection keeps from reply to
// reply so that its storage is reused.
void append_http1_reply(std::string& out, const Reply& reply, unsigned minor_version, bool head_request,
                        bool closes);

}  // namespace hub
