// The service's listener on CONTROL_ADDR, bound with a few seconds of
// patience.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

namespace windows_host {

// A port in exclusive use can stay taken for a moment after its previous
// owner ended (a Restart-Service, an upgrade), so a bind refused as taken
// or denied is tried again for this long before it fails.
inline constexpr auto BIND_RETRY_LIMIT = std::chrono::seconds(10);
inline constexpr auto BIND_RETRY_PAUSE = std::chrono::milliseconds(100);

// Whether a failed bind is worth another try: WSAEADDRINUSE or WSAEACCES.
bool bind_may_succeed_later(const boost::system::error_code& error);

// Told of each failed attempt: its number (from 1), its error, and whether
// it was the last.
using BindAttemptFailed = std::function<void(unsigned attempt, const boost::system::error_code& error, bool last)>;

// Binds and listens on CONTROL_ADDR, trying again while the failure is one
// of the above and the limit has not passed; otherwise the last error.
boost::asio::awaitable<boost::system::result<boost::asio::ip::tcp::acceptor>> bind_control_listener(
    BindAttemptFailed attempt_failed);

}  // namespace windows_host
