/*
 * Sends HTTP requests to the service on the loopback port in two ways. The first hands a whole
 * exchange to libcurl, whose callbacks fill one response object while the transfer runs. The
 * second works on a bare TCP socket, where the caller chooses the exact bytes and when to
 * half-close. Its reading methods share one buffer of bytes received but not yet handed out, so
 * what one call leaves over is what the next one starts with.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <regex>

namespace hub::test {

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Returning fewer bytes than were offered would make libcurl abort the transfer, so the full size
// goes back.
size_t collect_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

size_t collect_header(char* data, size_t size, size_t count, void* out) {
  auto* response = static_cast<HttpResponse*>(out);
  std::string line(data, size * count);
  // Header lines arrive one per call, so a status line marks where the previous reply's headers
  // stop counting.
  if (line.starts_with("HTTP/")) response->headers.clear();  // a new reply (after 100 Continue)
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    // " text/plain\r\n" becomes "text/plain"; a value of nothing but the line end becomes empty.
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of("\r\n") + 1);
    response->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

}  // namespace

std::vector<std::string> HttpResponse::values(const std::string& name) const {
  std::vector<std::string> found;
  for (const auto& [key, value] : headers)
    if (lower(key) == lower(name)) found.push_back(value);
  return found;
}

const char* version_name(HttpVersion version) {
  switch (version) {
    case HttpVersion::http10: return "HTTP/1.0";
    case HttpVersion::http11: return "HTTP/1.1";
    case HttpVersion::h2c: return "h2c";
  }
  return "?";
}

HttpResponse http_request(const HttpRequest& request) {
  HttpResponse response;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:47890" + request.target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from resolving "/../" or "/./" in the target before it is sent.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // Proxy settings in the environment must not divert the loopback request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   request.version == HttpVersion::http10   ? CURL_HTTP_VERSION_1_0
                   : request.version == HttpVersion::http11 ? CURL_HTTP_VERSION_1_1
                                                            : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  // HEAD needs NOBODY: with only the method word replaced, libcurl would wait for the body that
  // Content-Length announces.
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_slist* headers = nullptr;
  // No headers of curl's own that the routes would look at.
  headers = curl_slist_append(headers, "Expect:");
  // A name with nothing after its colon suppresses libcurl's own header; a caller's Content-Type,
  // appended later, is still sent.
  headers = curl_slist_append(headers, "Content-Type:");
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request.body) {
    // libcurl keeps this pointer without copying, so the request must outlive the transfer. The
    // explicit size lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) response.error = curl_easy_strerror(rc);
  // Stays 0 when no reply arrived, in which case the error text tells why.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return response;
}

RawConnection::RawConnection() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(47890);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd_);
    fd_ = -1;
  }
  if (fd_ >= 0) {
    // Sends small pieces at once instead of letting the kernel hold them back to merge them.
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

// The temporary connection is closed again before this returns.
bool RawConnection::can_connect() { return RawConnection().connected(); }

bool RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into a false result instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void RawConnection::finish_sending() { shutdown(fd_, SHUT_WR); }

std::string RawConnection::receive(std::size_t bytes, std::chrono::milliseconds wait) {
  // One deadline covers the whole call, however many pieces the bytes arrive in.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (pending_.size() < bytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  // On a timeout or close this is shorter than asked. Any surplus stays buffered: with 500 bytes
  // pending, receive(1) returns one and keeps 499.
  std::string out = pending_.substr(0, std::min(bytes, pending_.size()));
  pending_.erase(0, out.size());
  return out;
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds wait, std::string* rest) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // A reset counts as closed just like an orderly end. The buffered bytes are copied out, not
    // consumed.
    if (n <= 0) {
      if (rest) *rest = pending_;
      return true;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string RawConnection::receive_reply(std::chrono::milliseconds wait) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Taking single bytes stops exactly at the blank line, leaving the body and later replies in
    // the buffer. The wait applies afresh to each byte.
    std::string byte = receive(1, wait);
    if (byte.empty()) return head;
    head += byte;
  }
  std::smatch length;
  // Only a lower-case header name matches. An interim 100 reply is returned as a head alone, so
  // the final reply takes another call.
  if (std::regex_search(head, length, std::regex("\r\ncontent-length: ([0-9]+)\r\n")) &&
      !head.starts_with("HTTP/1.1 100"))
    head += receive(std::stoul(length[1]), wait);
  return head;
}

}  // namespace hub::test
