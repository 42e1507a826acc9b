#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "http/listener_socket.h"

namespace hub {

namespace {
constexpr int DEFER_ACCEPT_SECONDS = 1;
}  // namespace

boost::system::error_code prepare_listening_socket(boost::asio::ip::tcp::acceptor& acceptor) {
  const int fd = acceptor.native_handle();
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
    return {errno, boost::system::system_category()};
  // Here SO_REUSEADDR only lets a restarted service bind while connections
  // of the previous one linger in TIME_WAIT; a second listener on the same
  // address is still refused.
  const int reuse = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
    return {errno, boost::system::system_category()};
  // A connection is handed to accept once its first bytes have come (or,
  // if none come, after about a second): the first read then finds the
  // request instead of waiting for it, a round through the event loop less
  // for a client that connects once per request.
  const int defer_seconds = DEFER_ACCEPT_SECONDS;
  if (setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds) != 0)
    return {errno, boost::system::system_category()};
  return {};
}

}  // namespace hub
