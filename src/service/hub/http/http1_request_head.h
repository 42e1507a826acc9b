// What the HTTP/1 front reads of a parsed request head: the fields the
// routes look at, and whether the head frames its message in a way that
// leaves no doubt where it ends and who it is for.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "http/head_arena.h"
#include "api/routes.h"

namespace hub {

struct Http1Head {
  RequestHead head;  // views into the parsed head
  // Refused before any route, with 400 and a close: a Transfer-Encoding
  // other than exactly one `chunked` (the parser would take any other
  // coding for "no body" and read the body as the next request), more than
  // one Host, or none in HTTP/1.1.
  bool framing_refused = false;
};

// The fields of a request head, kept in the connection's head arena.
using Http1Fields = boost::beast::http::basic_fields<HeadAllocator<char>>;
using Http1RequestHeader = boost::beast::http::request_header<Http1Fields>;

// One pass over the fields in the order they came, by the codes the parser
// gave them.
Http1Head read_http1_head(const Http1RequestHeader& request);

}  // namespace hub
