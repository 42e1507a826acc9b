#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "http/listener_socket.h"

namespace hub {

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
  return {};
}

}  // namespace hub
