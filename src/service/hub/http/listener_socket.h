// System-specific settings of the listening socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace hub {

// Called between open and bind: makes the socket not inheritable by child
// processes and, on Windows, claims exclusive use of its address so that no
// other local program can bind over it and take its connections; on Linux,
// has a connection accepted once its first bytes have come.
boost::system::error_code prepare_listening_socket(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace hub
