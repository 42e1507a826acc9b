// How a transport gets a blocking route action run off its worker threads
// and learns the reply.
#pragma once

#include <functional>

#include "api/reply.h"
#include "api/routes.h"

namespace hub {

// Runs `action` somewhere that may block, then calls `done` with its reply.
// `done` may run on any thread (the blocking thread, or the caller's own
// when a test runs everything inline): the transport moves it back onto its
// connection's worker itself.
using ActionRunner = std::function<void(BlockingAction action, std::function<void(Reply)> done)>;

}  // namespace hub
