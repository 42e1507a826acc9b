// One accepted connection: the first bytes decide between HTTP/2 (the
// client preface, prior knowledge) and HTTP/1.x.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/action_runner.h"
#include "api/routes.h"
#include "http/connection_bound.h"

namespace hub {

// A connection that has begun the HTTP/2 preface must finish it within this.
inline constexpr auto PREFACE_TIME_LIMIT = std::chrono::seconds(10);

// Serves one connection; `tracked` learns from its session whether a
// request is in progress and how to close it, and must outlive it.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, CoreControl& core,
                                              const ActionRunner& run_blocking, TrackedConnection& tracked);

}  // namespace hub
