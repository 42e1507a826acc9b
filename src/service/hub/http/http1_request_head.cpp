/*
 * Reduces a parsed request head to the fields the routes need and a verdict on its framing. The
 * result holds views, so the request must outlive it.
 */
#include "http/http1_request_head.h"

#include <boost/beast/http/field.hpp>

#include "ascii_case.h"

namespace hub {

namespace http = boost::beast::http;

Http1Head read_http1_head(const Http1RequestHeader& request) {
  Http1Head result;
  RequestHead& head = result.head;
  head.method = request.method_string();
  head.target = request.target();
  unsigned hosts = 0;
  unsigned transfer_encodings = 0;
  bool chunked = false;
  for (const auto& field : request) {
    switch (field.name()) {
      case http::field::content_type:
        if (!head.content_type) head.content_type = field.value();
        break;
      case http::field::host:
        if (!head.host) head.host = field.value();
        ++hosts;
        break;
      case http::field::origin:
        head.has_origin = true;
        break;
      case http::field::transfer_encoding:
        // The parser has trimmed the value; a list or a coding beside
        // chunked is not this word alone.
        ++transfer_encodings;
        // A second Transfer-Encoding overwrites this, but the count alone then refuses the head.
        chunked = equals_ignoring_ascii_case(field.value(), "chunked");
        break;
      default:
        break;
    }
  }
  const bool http10 = request.version() == 10;
  // One "gzip, chunked" is refused as not the bare word, two "chunked" fields by their count; a
  // repeated Host is refused even with equal values, and a missing one passes only in HTTP/1.0.
  result.framing_refused = (transfer_encodings > 0 && (transfer_encodings > 1 || !chunked)) || hosts > 1 ||
                           (hosts == 0 && !http10);
  return result;
}

}  // namespace hub
