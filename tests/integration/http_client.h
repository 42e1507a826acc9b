// Clients for the API tests: libcurl for real HTTP/1.0, HTTP/1.1 and h2c
// exchanges, a raw socket where the exact bytes are the point.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hub::test {

enum class HttpVersion { http10, http11, h2c };

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/ping";
  std::vector<std::string> headers;   // "Name: value"
  std::optional<std::string> body;
  HttpVersion version = HttpVersion::http11;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  std::string error;  // set when the exchange failed

  // All values of a header, its name compared without letter case.
  std::vector<std::string> values(const std::string& name) const;
};

HttpResponse http_request(const HttpRequest& request);

const char* version_name(HttpVersion version);

// A plain TCP connection to 127.0.0.1:47890.
class RawConnection {
 public:
  RawConnection();
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  static bool can_connect();

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Ends our side (a FIN); the peer's replies can still be read.
  void finish_sending();
  // Reads until `bytes` more have arrived, the peer closes, or the wait ends.
  std::string receive(std::size_t bytes, std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Reads until the peer closes; true when it did within the wait.
  bool closed_by_peer(std::chrono::milliseconds wait, std::string* rest = nullptr);
  // Reads one whole HTTP/1 reply (head and content-length body).
  std::string receive_reply(std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace hub::test
