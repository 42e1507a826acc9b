/*
 * Drives take_head and take_body with bytes placed in a buffer by hand, so that pieces can be cut
 * at exact places without a socket. The parser, the buffer and the running head size together hold
 * the state of one head and are passed to take_head again after each piece, until it returns
 * something other than need_more. A finished head parser is then moved into a body parser, which
 * goes on reading from the same buffer.
 */
#include "http/http1_head_step.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http/http1_body.h"
#include "http/http1_limits.h"

namespace hub {
namespace {

namespace http = boost::beast::http;

void arrive(boost::beast::flat_buffer& buffer, std::string_view bytes) {
  // prepare only reserves space; the bytes become readable at commit. It may also move what the
  // buffer already holds, so pointers taken from data() earlier must not be used afterwards.
  const auto space = buffer.prepare(bytes.size());
  boost::asio::buffer_copy(space, boost::asio::buffer(bytes));
  buffer.commit(bytes.size());
}

std::string rest(const boost::beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// A head of `size` bytes in all: start line, Host, one padding field.
std::string head_of_size(std::size_t size) {
  const std::string start = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
  // The 4 is the two closing CRLFs. The start is 44 bytes, so a size of 100 gives 52 letters of
  // padding. A size below 48 would wrap the unsigned subtraction.
  return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

// Each case arrives in the pieces given; the status after the last piece.
TEST(Http1HeadStep, TakesTheHeadHoweverItArrivesAndCountsItWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    HeadStatus status;
  };
  const std::string at_limit = head_of_size(MAX_HEAD_SIZE);
  const std::string over_limit = head_of_size(MAX_HEAD_SIZE + 1);
  // Cutting at 20 splits right after the start line, whose 18 characters and CRLF make 20 bytes;
  // the limit must still count them. In "still arriving" exactly MAX_HEAD_SIZE bytes are there but
  // the head has not ended, so it can no longer fit and is refused without waiting for the last
  // byte.
  const std::vector<Case> cases = {
      {"whole", {"GET /ping HTTP/1.1\r\nHost: a\r\n\r\n"}, HeadStatus::complete},
      {"split in the start line", {"GET /pi", "ng HTTP/1.1\r\nHost: a\r\n\r\n"}, HeadStatus::complete},
      {"split in the final CRLF", {"GET /ping HTTP/1.1\r\nHost: a\r\n\r", "\n"}, HeadStatus::complete},
      {"not all there", {"GET /ping HTTP/1.1\r\nHost: a\r\n"}, HeadStatus::need_more},
      {"exactly the limit", {at_limit}, HeadStatus::complete},
      {"exactly the limit, the start line first", {at_limit.substr(0, 20), at_limit.substr(20)},
       HeadStatus::complete},
      {"one over", {over_limit}, HeadStatus::too_large},
      {"one over, the start line first", {over_limit.substr(0, 20), over_limit.substr(20)}, HeadStatus::too_large},
      {"one over, still arriving", {over_limit.substr(0, MAX_HEAD_SIZE)}, HeadStatus::too_large},
      {"an endless start line", {"GET /" + std::string(MAX_HEAD_SIZE, 'p')}, HeadStatus::too_large},
      {"not a request", {"NOT A REQUEST\r\n\r\n"}, HeadStatus::malformed},
      {"a field without a colon", {"GET /ping HTTP/1.1\r\nNo colon\r\n\r\n"}, HeadStatus::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the parser so that it is destroyed after it, since the parser's fields may
    // lie in the arena.
    HeadArena arena;
    Http1HeadParser parser = make_head_parser(arena);
    boost::beast::flat_buffer buffer;
    // Kept outside the piece loop, because the count has to cover the whole head and not just the
    // last piece.
    std::size_t head_size = 0;
    HeadStatus status = HeadStatus::need_more;
    for (const std::string& piece : c.pieces) {
      ASSERT_EQ(status, HeadStatus::need_more) << "a verdict before the last piece";
      arrive(buffer, piece);
      status = take_head(parser, buffer, head_size);
    }
    EXPECT_EQ(status, c.status);
    if (status == HeadStatus::complete) {
      // No complete case has bytes after its head, so the size must be the sum of its pieces and
      // the buffer must end up empty.
      EXPECT_EQ(head_size, [&] { std::size_t n = 0; for (auto& p : c.pieces) n += p.size(); return n; }());
      EXPECT_EQ(buffer.size(), 0u);
    }
  }
}

TEST(Http1HeadStep, LeavesTheBodyAndThePipelinedRequestInTheBuffer) {
  HeadArena arena;
  Http1HeadParser parser = make_head_parser(arena);
  boost::beast::flat_buffer buffer;
  const std::string head = "POST /stop HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n";
  arrive(buffer, head + "abcGET /ping HTTP/1.1\r\n");
  std::size_t head_size = 0;
  ASSERT_EQ(take_head(parser, buffer, head_size), HeadStatus::complete);
  EXPECT_EQ(head_size, head.size());
  EXPECT_EQ(rest(buffer), "abcGET /ping HTTP/1.1\r\n");
  EXPECT_EQ(parser.get().target(), "/stop");
  // The three body bytes are announced but still unread, so the head is done while the message is
  // not.
  EXPECT_FALSE(parser.is_done());
}

TEST(Http1HeadStep, RefusalsAreTheHttpLayers) {
  EXPECT_EQ(head_refusal(HeadStatus::too_large), http_refusal(HttpRefusal::head_too_large));
  EXPECT_EQ(head_refusal(HeadStatus::malformed), http_refusal(HttpRefusal::malformed));
}

// The body step's framing allowance: a chunk-size line or last chunk with
// its trailer may be as long as the allowance, whatever else came with it.
TEST(Http1BodyStep, ChunkFramingMayTakeExactlyTheAllowance) {
  const std::string head = "POST /stop HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const auto trailer_of = [](std::size_t size) {  // the last chunk and one trailer field
    const std::string start = "0\r\nX-Pad: ";
    // The start is 10 bytes and the ending 4, so a size of 300 gives 286 letters.
    return start + std::string(size - start.size() - 4, 't') + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::size_t allowance;
    std::vector<std::string> pieces;  // after the head
    boost::beast::error_code result;
  };
  const std::string data = "5\r\nhello\r\n";
  // The CRLF that ends a chunk's data counts towards the framing after it. With an allowance of
  // 300, 2 + 298 just fits, while 2 + 299 is one byte over. In the last case the size line alone
  // is 7 + 20 + 2 = 29 bytes against 20. An empty result code means the body was read to its end.
  const std::vector<Case> cases = {
      {"a trailer of the allowance", 300, {trailer_of(300)}, {}},
      {"one byte more", 300, {trailer_of(301)}, http::error::buffer_overflow},
      {"data chunks before it do not count", 300, {data + data + trailer_of(298)}, {}},
      {"the CRLF after data is the next piece's", 300, {data + trailer_of(299)}, http::error::buffer_overflow},
      {"over, arrived in two pieces", 300, {trailer_of(301).substr(0, 100), trailer_of(301).substr(100)},
       http::error::buffer_overflow},
      {"not all there", 300, {trailer_of(300).substr(0, 299)}, http::error::need_more},
      {"a chunk-size line over it", 20, {"1;name=" + std::string(20, 'v') + "\r\nx\r\n0\r\n\r\n"},
       http::error::buffer_overflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadArena arena;
    Http1HeadParser head_parser = make_head_parser(arena);
    boost::beast::flat_buffer buffer;
    arrive(buffer, head);
    std::size_t head_size = 0;
    ASSERT_EQ(take_head(head_parser, buffer, head_size), HeadStatus::complete);
    // The move carries the parsed head over, so head_parser must not be used after this. Body
    // bytes arrive in the same buffer.
    Http1Parser<DiscardedBody> parser(std::move(head_parser));
    boost::beast::error_code result = http::error::need_more;
    for (const std::string& piece : c.pieces) {
      ASSERT_EQ(result, http::error::need_more) << "a verdict before the last piece";
      arrive(buffer, piece);
      result = take_body(parser, buffer, c.allowance);
    }
    EXPECT_EQ(result, c.result) << result.message();
  }
}

}  // namespace
}  // namespace hub
