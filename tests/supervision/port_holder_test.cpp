// Who holds a local port, as the failed bind's event names it: the test
// process binds a port of its own and must find itself named.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <string>

#include "os/os.h"

namespace hub {
namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket NO_SOCKET = INVALID_SOCKET;
void close_socket(Socket s) { closesocket(s); }
unsigned long own_pid() { return GetCurrentProcessId(); }
#else
using Socket = int;
constexpr Socket NO_SOCKET = -1;
void close_socket(Socket s) { ::close(s); }
unsigned long own_pid() { return static_cast<unsigned long>(getpid()); }
#endif

// A TCP socket bound to an ephemeral port of `address`, listening or not.
class BoundSocket {
 public:
  BoundSocket(std::uint32_t address, bool listening) {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(address);
    where.sin_port = 0;
    if (socket_ == NO_SOCKET || ::bind(socket_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) return;
    if (listening && ::listen(socket_, 1) != 0) return;
    socklen_t length = sizeof where;
    if (getsockname(socket_, reinterpret_cast<sockaddr*>(&where), &length) == 0) port_ = ntohs(where.sin_port);
  }
  ~BoundSocket() {
    if (socket_ != NO_SOCKET) close_socket(socket_);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  std::uint16_t port() const { return port_; }
  void close() {
    close_socket(socket_);
    socket_ = NO_SOCKET;
  }

 private:
  Socket socket_ = NO_SOCKET;
  std::uint16_t port_ = 0;
};

TEST(PortHolder, NamesTheProcessOfASocketOnLoopbackOrEveryAddress) {
  struct Case {
    const char* name;
    std::uint32_t address;
  };
  const Case cases[] = {{"listening on 127.0.0.1", INADDR_LOOPBACK}, {"listening on every address", INADDR_ANY}};
  const std::string own = "process " + std::to_string(own_pid()) + " (";
  for (const Case& c : cases) {
    BoundSocket socket(c.address, true);
    ASSERT_NE(socket.port(), 0) << c.name;
    const std::string text = os::describe_port_holder(socket.port());
    EXPECT_EQ(text.find("no process"), std::string::npos) << c.name << ": " << text;
#ifdef _WIN32
    // Wine's table gives no owning process id (Windows gives one); what
    // the table holds must be found all the same.
    if (text == "a process the system does not name") continue;
#endif
    EXPECT_NE(text.find(own), std::string::npos) << c.name << ": " << text;
  }
}

TEST(PortHolder, SaysSoWhenNoProcessHoldsThePort) {
  BoundSocket socket(INADDR_LOOPBACK, true);
  const std::uint16_t port = socket.port();
  ASSERT_NE(port, 0);
  socket.close();
  EXPECT_EQ(os::describe_port_holder(port), "no process this service can see");
}

}  // namespace
}  // namespace hub
