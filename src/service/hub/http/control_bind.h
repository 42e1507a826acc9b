// The bind of the Control API's listener on CONTROL_ADDR, the same for both
// hosts: a port in exclusive use can stay taken for a moment after its
// previous owner ended (a restart, an upgrade), so a bind refused as taken
// or denied is tried again for a while before it fails.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace hub {

inline constexpr auto BIND_RETRY_LIMIT = std::chrono::seconds(10);
inline constexpr auto BIND_RETRY_PAUSE = std::chrono::milliseconds(100);

// Whether a failed bind is worth another try: the address is in use, or
// access to it is denied (what Windows answers for a port another socket
// holds exclusively).
bool bind_may_succeed_later(const boost::system::error_code& error);

// Told of each failed attempt that will be tried again, with its error.
using BindRetryNotice = std::function<void(const boost::system::error_code& error)>;

// Binds and listens on CONTROL_ADDR, trying again while the failure is one
// of the above and BIND_RETRY_LIMIT has not passed. The listening socket
// once bound; otherwise the last attempt's error.
boost::asio::awaitable<boost::system::result<boost::asio::ip::tcp::acceptor>> bind_control_listener(
    BindRetryNotice on_retry = {});

}  // namespace hub
