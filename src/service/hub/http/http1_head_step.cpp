#include "http/http1_head_step.h"

#include <tuple>
#include <utility>

#include <boost/beast/http/error.hpp>

#include "http/http1_limits.h"

namespace hub {

namespace http = boost::beast::http;

Http1HeadParser make_head_parser(HeadArena& arena) {
  return Http1HeadParser(std::piecewise_construct, std::make_tuple(), std::make_tuple(HeadAllocator<char>(arena)));
}

HeadStatus take_head(Http1HeadParser& parser, boost::beast::flat_buffer& buffer, std::size_t& head_size) {
  if (!parser.got_some()) {
    parser.header_limit(MAX_HEAD_SIZE);
    // The body limit applies where a body is read, not to the head.
    parser.body_limit(boost::none);
  }
  boost::beast::error_code ec;
  const std::size_t taken = buffer.size() == 0 ? 0 : parser.put(buffer.data(), ec);
  if (buffer.size() == 0) ec = http::error::need_more;
  buffer.consume(taken);
  head_size += taken;
  // The parser applies its limit to the start line and to the fields
  // apart; the whole head counts, and what waits in the buffer is all head.
  if (ec == http::error::header_limit) return HeadStatus::too_large;
  if (ec == http::error::need_more)
    return head_size + buffer.size() >= MAX_HEAD_SIZE ? HeadStatus::too_large : HeadStatus::need_more;
  if (ec) return HeadStatus::malformed;
  return head_size > MAX_HEAD_SIZE ? HeadStatus::too_large : HeadStatus::complete;
}

Reply head_refusal(HeadStatus status) {
  return http_refusal(status == HeadStatus::too_large ? HttpRefusal::head_too_large : HttpRefusal::malformed);
}

}  // namespace hub
