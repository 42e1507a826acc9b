/*
 * Checks the exact bytes http1_reply_bytes writes for a reply, given the HTTP/1 minor version,
 * whether the request was a HEAD, and whether the connection closes afterwards. Each expected text
 * is a regular expression because the date varies; header order, lengths and line ends are all
 * fixed by it.
 */
#include "http/http1_reply.h"

#include <gtest/gtest.h>

#include <regex>

namespace hub {
namespace {

// Matches the form of the date, not its value, and includes the line's own CRLF, so patterns add
// none after it.
const std::string DATE = "date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n";

TEST(Http1Reply, WritesStatusLineLowerCaseHeadersAndBody) {
  struct Case {
    Reply reply;
    unsigned minor;
    bool head;
    std::string pattern;
    bool closes = false;
  };
  // An empty content type leaves the header out, while an empty body keeps it and gives length 0.
  // For HEAD the length is still that of the unsent body: 23 for "HTTP method not allowed". New
  // patterns must escape characters special to regular expressions.
  const std::vector<Case> cases = {
      {text_reply("abc"), 1, false,
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 3\r\n" + DATE + "\r\nabc"},
      {text_reply(""), 0, false,
       "HTTP/1.0 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 0\r\n" + DATE + "\r\n"},
      {logs_reply(std::make_shared<const std::string>("x\n")), 1, false,
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 2\r\n" + DATE + "\r\nx\n"},
      {Reply{404, "", ""}, 1, false, "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n" + DATE + "\r\n"},
      {Reply{405, TEXT_PLAIN_UTF8, "HTTP method not allowed"}, 1, true,
       "HTTP/1.1 405 Method Not Allowed\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 23\r\n" +
           DATE + "\r\n"},
      {Reply{415, TEXT_PLAIN_UTF8, "u"}, 1, false,
       "HTTP/1.1 415 Unsupported Media Type\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 1\r\n" +
           DATE + "\r\nu"},
      {Reply{400, TEXT_PLAIN_UTF8, ""}, 1, false,
       "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 0\r\n" + DATE +
           "\r\n"},
      // The service closes after it: said over HTTP/1.1, after the other
      // headers; HTTP/1.0 closes after every reply and says nothing.
      {Reply{400, "", ""}, 1, false, "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n" + DATE +
                                         "connection: close\r\n\r\n", true},
      {text_reply("abc"), 1, true,
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 3\r\n" + DATE +
           "connection: close\r\n\r\n", true},
      {text_reply("abc"), 0, false,
       "HTTP/1.0 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 3\r\n" + DATE + "\r\nabc",
       true},
  };
  for (const auto& c : cases) {
    const std::string bytes = http1_reply_bytes(c.reply, c.minor, c.head, c.closes);
    // regex_match must cover the whole text, so an extra header or a stray byte after the body
    // fails. PrintToString makes the CRLFs visible in the failure message.
    EXPECT_TRUE(std::regex_match(bytes, std::regex(c.pattern))) << testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace hub
