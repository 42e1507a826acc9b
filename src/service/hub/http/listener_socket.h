// System-specific settings of the listening socket.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace hub {

// Called between open and bind: makes the socket not inheritable by child
// processes and, on Windows, claims exclusive use of its address so that no
// other local program can bind over it and take its connections.
boost::system::error_code prepare_listening_socket(boost::asio::ip::tcp::acceptor& acceptor);

// Whether every worker accepts for itself on a handle of its own to the one
// listening socket, so that no connection changes threads. Linux: a
// duplicate descriptor in each worker's epoll set (no second socket is
// bound, so no other process can join the port). Windows: a socket
// completes on one I/O completion port only and each worker has its own, so
// one worker accepts and hands the connections on.
#ifdef _WIN32
inline constexpr bool accepts_on_every_worker = false;
#else
inline constexpr bool accepts_on_every_worker = true;
#endif

// A second handle to the same listening socket (not inheritable) for an
// acceptor on another worker's context. Not available where
// accepts_on_every_worker is false.
boost::system::result<boost::asio::ip::tcp::acceptor> copy_listening_socket(
    boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::any_io_executor& executor);

}  // namespace hub
