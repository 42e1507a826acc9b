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
// and a share of the others. Linux: duplicate descriptors, one in each
// accepting worker's epoll set (no second socket is bound, so no other
// process can join the port). Every accepting worker is woken for every new
// connection, and all but one find nothing to take: two take the
// connections off one thread's hands without waking many for each.
// Windows: a socket completes on one I/O completion port only and each
// worker has its own, so one worker accepts for all.
#ifdef _WIN32
inline constexpr std::size_t MAX_ACCEPTING_WORKERS = 1;
#else
inline constexpr std::size_t MAX_ACCEPTING_WORKERS = 2;
#endif

// A second handle to the same listening socket (not inheritable) for an
// acceptor on another worker's context. Not available where one worker
// accepts for all.
boost::system::result<boost::asio::ip::tcp::acceptor> copy_listening_socket(
    boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::any_io_executor& executor);

}  // namespace hub
