// Fuzzes the HTTP/1 front through the code that serves an accepted socket
// (serve_connection, so the HTTP/2 preface check is on the way): the input's
// bytes are written to a loopback TCP connection on an ephemeral port in
// pieces, the server side running on this thread between the pieces, and
// then the client ends its side. The route actions go to a recording fake
// and run inline.
//
// Checks beside crashes, leaks and sanitizer reports:
//   - the connection ends after the client's end (a wait past that is a hang);
//   - no exception leaves the connection's task;
//   - what the server sent is a sequence of whole HTTP/1.x replies, each with
//     a known status, a content-length and a date, the body as long as
//     announced (or absent, as for HEAD); after the HTTP/2 preface, frames
//     beginning with SETTINGS.
//
// Input: one byte that picks the cut points (fuzz/chunks.h), then the bytes
// the client sends.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connection.h"
#include "chunks.h"
#include "fake_core_control.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// After the client's end the server has nothing left to wait for; this is
// far beyond what a working connection needs and far below its time limits.
constexpr auto END_TIME_LIMIT = std::chrono::seconds(5);

constexpr std::string_view CLIENT_PREFACE("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "http1-fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The listening side, made once for the whole run.
struct Server {
  asio::io_context io{1};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  hub::ActionRunner inline_runner = [](hub::BlockingAction action, std::function<void(hub::Reply)> done) {
    done(action());
  };
};

Server& server() {
  static Server* const instance = new Server;  // lives for the process
  return *instance;
}

// The client end: a plain non-blocking socket, so that the server's side
// runs only when this thread lets the io_context run.
class Client {
 public:
  explicit Client(unsigned short port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket", std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    connect_to(address);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // The client ends first, so each input leaves one TIME_WAIT entry behind
  // on the fuzzer's own ephemeral port; loopback reuses them after a second.
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends what it can; the count sent.
  std::size_t send_some(std::string_view bytes) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return bytes.size();  // the server is gone: the rest cannot arrive
  }
  // Appends what has arrived; false when nothing did.
  bool receive_some(std::string& into) {
    char buffer[16384];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
  void end_sending() { shutdown(fd_, SHUT_WR); }

 private:
  // Connects the non-blocking socket and waits for the handshake. The wait
  // can take a SYN retransmission (a second) when the new port meets one of
  // the server's TIME_WAIT entries, and libFuzzer's timer signal can land in
  // it: both are retried, never taken for a failure.
  void connect_to(const sockaddr_in& address) {
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return;
    if (errno != EINPROGRESS && errno != EINTR) fail("connect", std::strerror(errno));
    pollfd writable{.fd = fd_, .events = POLLOUT, .revents = 0};
    while (poll(&writable, 1, -1) < 0) {
      if (errno != EINTR) fail("poll", std::strerror(errno));
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) fail("connect", std::strerror(error));
  }

  int fd_ = -1;
};

// Runs the server's ready handlers and takes its output until both are idle.
void settle(asio::io_context& io, Client& client, std::string& received) {
  for (;;) {
    const std::size_t ran = io.poll();
    const bool got = client.receive_some(received);
    if (ran == 0 && !got) return;
  }
}

bool is_known_status(std::string_view status) {
  for (const std::string_view known : {"100", "200", "400", "403", "405", "415", "431"}) {
    if (status == known) return true;
  }
  return false;
}

// The value of header `name` (lower case on our wire) in `head`, or npos.
std::size_t header_value(std::string_view head, std::string_view name, std::string_view* value) {
  const std::string line_start = "\r\n" + std::string(name) + ": ";
  const std::size_t at = head.find(line_start);
  if (at == std::string_view::npos) return at;
  const std::size_t begin = at + line_start.size();
  *value = head.substr(begin, head.find("\r\n", begin) - begin);
  return at;
}

void check_replies(std::string_view out) {
  while (!out.empty()) {
    if (!(out.starts_with("HTTP/1.1 ") || out.starts_with("HTTP/1.0 ")) || out.size() < 12)
      fail("not a status line", out.substr(0, 64));
    if (!is_known_status(out.substr(9, 3))) fail("unexpected status", out.substr(0, 64));
    const std::size_t head_end = out.find("\r\n\r\n");
    if (head_end == std::string_view::npos) fail("reply head cut off", out.substr(0, 256));
    const std::string_view head = out.substr(0, head_end + 2);
    out.remove_prefix(head_end + 4);
    if (head.substr(9, 3) == "100") {
      if (head.find("\r\n") != head.size() - 2) fail("100 Continue with fields", head);
      continue;
    }
    std::string_view length_text;
    std::string_view date;
    if (header_value(head, "content-length", &length_text) == std::string_view::npos)
      fail("reply without content-length", head);
    if (header_value(head, "date", &date) == std::string_view::npos || !date.ends_with(" GMT"))
      fail("reply without a date", head);
    std::size_t length = 0;
    for (const char c : length_text) {
      if (c < '0' || c > '9' || length > (1u << 24)) fail("bad content-length", head);
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    // A reply to HEAD announces its length without a body: the next reply
    // then starts right here.
    const bool body_follows = out.size() >= length && (out.size() == length || out.substr(length).starts_with("HTTP/1."));
    if (body_follows) {
      out.remove_prefix(length);
    } else if (!out.empty() && !out.starts_with("HTTP/1.")) {
      fail("reply body cut off or overlong", head);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  Server& listening = server();
  asio::io_context& io = listening.io;
  io.restart();

  hub::test::FakeCoreControl core;
  Client client(listening.acceptor.local_endpoint().port());
  tcp::socket accepted = listening.acceptor.accept();

  hub::TrackedConnection tracked(io.get_executor());
  bool finished = false;
  asio::co_spawn(io, hub::serve_connection(std::move(accepted), core, listening.inline_runner, tracked),
                 [&finished](std::exception_ptr error) {
                   finished = true;
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     fail("exception out of the connection", e.what());
                   } catch (...) {
                     fail("exception out of the connection");
                   }
                 });

  std::string received;
  for (std::string_view chunk : fuzz::cut_into_chunks(bytes, data[0])) {
    while (!chunk.empty()) {
      chunk.remove_prefix(client.send_some(chunk));
      settle(io, client, received);
    }
  }
  client.end_sending();

  const auto deadline = std::chrono::steady_clock::now() + END_TIME_LIMIT;
  while (!finished) {
    if (std::chrono::steady_clock::now() > deadline) fail("connection still open after the client's end");
    io.run_one_for(std::chrono::milliseconds(10));
    settle(io, client, received);
  }
  // Let the last close reach the client, then run what is left (cancelled
  // timers) so that nothing of this input stays queued.
  settle(io, client, received);
  if (bytes.starts_with(CLIENT_PREFACE)) {
    // Served as HTTP/2 (its own fuzzer looks closer): our SETTINGS first.
    if (!received.empty() && (received.size() < 9 || received[3] != 4)) fail("HTTP/2 without SETTINGS first");
  } else {
    check_replies(received);
  }
  return 0;
}
