#include "http/http1_reply.h"

#include <charconv>
#include <ostream>  // the reason phrase type streams itself

#include <boost/beast/http/status.hpp>

#include "http/http_date.h"

namespace hub {

std::string http1_reply_bytes(const Reply& reply, unsigned minor_version, bool head_request, bool closes) {
  std::string out;
  append_http1_reply(out, reply, minor_version, head_request, closes);
  return out;
}

void append_http1_reply(std::string& out, const Reply& reply, unsigned minor_version, bool head_request,
                        bool closes) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(reply.status));
  char number[24];
  const std::string_view body = reply.body_text();
  out.reserve(out.size() + 160 + (head_request ? 0 : body.size()));
  out += minor_version == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out.append(number, std::to_chars(number, number + sizeof number, reply.status).ptr);
  out += ' ';
  out += reason;
  out += "\r\n";
  if (!reply.content_type.empty()) {
    out += "content-type: ";
    out += reply.content_type;
    out += "\r\n";
  }
  out += "content-length: ";
  out.append(number, std::to_chars(number, number + sizeof number, body.size()).ptr);
  out += "\r\ndate: ";
  out += http_date_now();
  if (closes && minor_version == 1) out += "\r\nconnection: close";
  out += "\r\n\r\n";
  if (!head_request) out += body;
}

}  // namespace hub
