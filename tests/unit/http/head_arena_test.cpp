// The head arena under the HTTP/1 parser: heads parsed one after the other
// in one arena keep every field intact, whether they fit the arena or spill
// over to the heap, and a head parsed while another is still alive does not
// overwrite it.
#include "http/head_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/http1_request_head.h"

namespace hub {
namespace {

namespace http = boost::beast::http;
using Parser = http::request_parser<http::empty_body, HeadAllocator<char>>;

std::string head_with(int fields, std::size_t value_size, char fill) {
  std::string head = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < fields; ++i)
    head += "X-Field-" + std::to_string(i) + ": " + std::string(value_size, static_cast<char>(fill + i % 10)) + "\r\n";
  return head + "\r\n";
}

void expect_fields(const Parser& parser, int fields, std::size_t value_size, char fill) {
  const Http1RequestHeader& request = parser.get();
  EXPECT_EQ(request.target(), "/ping");
  EXPECT_EQ(request[http::field::host], "127.0.0.1");
  for (int i = 0; i < fields; ++i)
    EXPECT_EQ(request["X-Field-" + std::to_string(i)], std::string(value_size, static_cast<char>(fill + i % 10)));
}

void parse(Parser& parser, const std::string& head) {
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(parser.is_header_done());
}

TEST(HeadArena, HeadsOfEverySizeKeepTheirFields) {
  struct Case {
    int fields;
    std::size_t value_size;
  };
  // Small heads that fit, one that fills the arena part way and spills, one
  // far beyond it; each in turn, twice, in the same arena.
  const Case cases[] = {{0, 0}, {3, 10}, {8, 90}, {30, 200}, {2, 5}, {30, 200}, {3, 10}};
  HeadArena arena;
  char fill = 'a';
  for (const Case& c : cases) {
    Parser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(HeadAllocator<char>(arena)));
    parse(parser, head_with(c.fields, c.value_size, fill));
    expect_fields(parser, c.fields, c.value_size, fill);
    fill = fill == 'a' ? 'k' : 'a';
  }
}

TEST(HeadArena, ASecondLiveHeadLeavesTheFirstIntact) {
  HeadArena arena;
  Parser first(std::piecewise_construct, std::make_tuple(), std::make_tuple(HeadAllocator<char>(arena)));
  parse(first, head_with(4, 20, 'a'));
  {
    Parser second(std::piecewise_construct, std::make_tuple(), std::make_tuple(HeadAllocator<char>(arena)));
    parse(second, head_with(6, 30, 'k'));
    expect_fields(second, 6, 30, 'k');
  }
  expect_fields(first, 4, 20, 'a');
  // Moved into the parser that reads the body, the fields stay as they are.
  http::request_parser<http::string_body, HeadAllocator<char>> moved(std::move(first));
  const Http1RequestHeader& request = moved.get();
  EXPECT_EQ(request["X-Field-3"], std::string(20, 'd'));
}

TEST(HeadArena, AllocationsAreAlignedAndApart) {
  HeadArena arena;
  void* a = arena.allocate(3, 1);
  void* b = arena.allocate(24, 8);
  void* c = arena.allocate(16, 16);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 8, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c) % 16, 0u);
  EXPECT_GE(static_cast<char*>(b), static_cast<char*>(a) + 3);
  EXPECT_GE(static_cast<char*>(c), static_cast<char*>(b) + 24);
  void* big = arena.allocate(4096, 8);  // more than the arena holds: the heap
  static_cast<char*>(big)[4095] = 1;
  arena.deallocate(big);
  arena.deallocate(a);
  arena.deallocate(b);
  arena.deallocate(c);
}

}  // namespace
}  // namespace hub
