// The head step of the HTTP/1 session: a request head taken from the bytes
// that have arrived, with the head limit counted over the whole head however
// it arrived. Apart from the socket, so that it can be tested on bytes.
#pragma once

#include <cstddef>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "api/reply.h"
#include "http/head_arena.h"

namespace hub {

// A request parser whose fields take the connection's head arena.
template <class Body>
using Http1Parser = boost::beast::http::request_parser<Body, HeadAllocator<char>>;
using Http1HeadParser = Http1Parser<boost::beast::http::empty_body>;

enum class HeadStatus {
  complete,   // the head is parsed; its bytes have left the buffer
  need_more,  // the head has not all arrived
  malformed,  // answered 400, then the connection closes
  too_large,  // answered 431, then the connection closes
};

// A parser for the next request, its fields in `arena`. take_head sets its
// limits: the head limit, and no body limit (that is the body step's).
Http1HeadParser make_head_parser(HeadArena& arena);

// Takes what `buffer` holds of the head into `parser`, moving the bytes it
// parsed out of the buffer and counting them in `head_size`. Call again
// after more bytes have arrived while it answers need_more.
HeadStatus take_head(Http1HeadParser& parser, boost::beast::flat_buffer& buffer, std::size_t& head_size);

// The reply that stands for a refused head.
Reply head_refusal(HeadStatus status);

}  // namespace hub
