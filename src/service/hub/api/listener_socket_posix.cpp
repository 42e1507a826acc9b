/*
 * Adds close-on-exec to the acceptor's descriptor flags, keeping those already set, so that a
 * program started by exec does not inherit the listening socket.
 */
#include <fcntl.h>

#include <cerrno>

#include "api/listener_socket.h"

namespace hub {

boost::system::error_code prepare_listening_socket(boost::asio::ip::tcp::acceptor& acceptor) {
  const int fd = acceptor.native_handle();
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
    return {errno, boost::system::system_category()};
  return {};
}

}  // namespace hub
