#include <boost/asio/detail/socket_types.hpp>

#include "http/listener_socket.h"

namespace hub {

boost::system::error_code prepare_listening_socket(boost::asio::ip::tcp::acceptor& acceptor) {
  const SOCKET socket = acceptor.native_handle();
  // The runtime creates sockets inheritable; clear that before any child
  // can be created.
  if (!SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0))
    return {static_cast<int>(GetLastError()), boost::system::system_category()};
  BOOL exclusive = TRUE;
  if (setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive) != 0)
    return {WSAGetLastError(), boost::system::system_category()};
  return {};
}

}  // namespace hub
