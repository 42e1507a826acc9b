/*
 * Turns a reply into HTTP/1.x bytes, keeping the last head built on each thread for reuse. The
 * string-returning form goes through the appending one, which compares the reply, its body length,
 * the current date and the connection flags with the kept head and rebuilds it only when one
 * differs. The body is never kept, only its length.
 */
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

namespace {

void append_head(std::string& out, const Reply& reply, std::size_t length, std::string_view date,
                 unsigned minor_version, bool closes) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(reply.status));
  // Room for the 20 digits of the largest 64-bit length, so to_chars cannot run out of space and
  // its end pointer needs no error check.
  char number[24];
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
  out.append(number, std::to_chars(number, number + sizeof number, length).ptr);
  out += "\r\ndate: ";
  out += date;
  // The date line is still open here: this text starts with the line break that ends it, and the
  // blank line below ends whichever header came last.
  if (closes && minor_version == 1) out += "\r\nconnection: close";
  out += "\r\n\r\n";
}

// The head made last on this thread, with what it was made from: the
// replies of a busy worker mostly repeat it (same status, type and length
// within the same second), and copying it is cheaper than making it.
struct LastHead {
  unsigned status = 0;
  std::string_view content_type;
  std::size_t length = 0;
  unsigned minor_version = 0;
  bool closes = false;
  std::string date;
  std::string bytes;

  bool made_for(const Reply& reply, std::size_t body_length, std::string_view now, unsigned minor,
                bool closing) const {
    // Empty bytes mean that no head has been made on this thread yet, so the default values cannot
    // match by chance.
    return !bytes.empty() && status == reply.status && length == body_length && minor_version == minor &&
           closes == closing && content_type == reply.content_type && date == now;
  }
};

}  // namespace

void append_http1_reply(std::string& out, const Reply& reply, unsigned minor_version, bool head_request,
                        bool closes) {
  const std::string_view body = reply.body_text();
  const std::string_view date = http_date_now();
  thread_local LastHead last;
  if (!last.made_for(reply, body.size(), date, minor_version, closes)) {
    last.bytes.clear();
    append_head(last.bytes, reply, body.size(), date, minor_version, closes);
    last.status = reply.status;
    last.content_type = reply.content_type;
    last.length = body.size();
    last.minor_version = minor_version;
    last.closes = closes;
    last.date.assign(date);
  }
  // A HEAD reply to a 120-byte body still says content-length 120, but needs room for the head
  // alone.
  out.reserve(out.size() + last.bytes.size() + (head_request ? 0 : body.size()));
  out += last.bytes;
  if (!head_request) out += body;
}

}  // namespace hub
