// Requests whose framing a server must not guess at, shared by the API
// suite (a few KiB of each) and the load suite (megabytes of each, while
// the service's memory is watched). Each is answered 400 and the connection
// closed, with no second reply to what the bytes after the head may look
// like.
#pragma once

#include <string>
#include <vector>

namespace hub::test {

struct HostileRequest {
  const char* name;
  std::string head;    // sent first
  std::string filler;  // then sent again and again, for as long as the client likes (empty: nothing more)
  bool start = false;  // to start, which reads its body itself: its 400 says why in its body
};

inline std::vector<HostileRequest> hostile_http1_requests() {
  const std::string host = "Host: 127.0.0.1:47890\r\n";
  const std::string stop = "POST /stop HTTP/1.1\r\n" + host;
  const std::string start = "POST /start HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
  // Taken for "no body", these bytes would be the next request.
  const std::string smuggled = "GET /logs HTTP/1.1\r\n" + host + "\r\n";
  const auto coded = [&](const std::string& fields) { return stop + fields + "\r\n" + smuggled; };
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  return {
      {"a coding other than chunked", coded("Transfer-Encoding: gzip\r\n"), ""},
      {"a coding that only ends in chunked", coded("Transfer-Encoding: xchunked\r\n"), ""},
      {"chunked, then another coding", coded("Transfer-Encoding: chunked, gzip\r\n"), ""},
      {"chunked twice in one list", coded("Transfer-Encoding: chunked, chunked\r\n"), ""},
      {"two Transfer-Encoding fields", coded("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), ""},
      {"a second Host", "GET /ping HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n" + smuggled, ""},
      {"HTTP/1.1 without Host", "GET /ping HTTP/1.1\r\n\r\n" + smuggled, ""},
      // Broken body framing is judged where a body is read: the routes that
      // read none answer without looking at it.
      {"a chunk extension without end, to start", start + chunked + "1;name=", std::string(1024, 'e'), true},
      {"a chunk size of endless leading zeros, to start", start + chunked, std::string(1024, '0'), true},
      {"an endless folded trailer, to start", start + chunked + "1\r\nx\r\n0\r\nX-Trailer: a\r\n",
       " folded on\r\n", true},
      {"endless trailer fields, to start", start + chunked + "2\r\n{}\r\n0\r\n", "X-Trailer: value\r\n", true},
  };
}

}  // namespace hub::test
