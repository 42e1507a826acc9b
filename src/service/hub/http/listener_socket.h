// System-specific settings of the listening socket.
#pragma once

#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace hub {

// Called between open and bind: makes the socket not inheritable by child
// processes and, on Windows, claims exclusive use of its address so that no
// other local program can bind over it and take its connections.
boost::system::error_code prepare_listening_socket(boost::asio::ip::tcp::acceptor& acceptor);

// How many workers accept for themselves, each on a handle of its own to the
// one listening socket, and serve what they accept on their own context
// and a share of the others (listener.cpp). On Linux the handles would be
// duplicate descriptors, one in each accepting worker's epoll set (no
// second socket is bound, so no other process can join the port); every
// accepting worker is woken for every new connection. Measured with two
// workers both accepting, against one accepting for both: 13 % less CPU per
// connection, but 8 % fewer connections a second, as one worker then no
// longer accepts the next connection while the other serves the last. So
// one accepts. On Windows a socket completes on one I/O completion port
// only and each worker has its own, so one worker accepts for all there in
// any case.
inline constexpr std::size_t MAX_ACCEPTING_WORKERS = 1;

// A second handle to the same listening socket (not inheritable) for an
// acceptor on another worker's context. Linux only.
boost::system::result<boost::asio::ip::tcp::acceptor> copy_listening_socket(
    boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::any_io_executor& executor);

}  // namespace hub
