// How a transport gets a blocking route action run off its worker threads
// and learns the reply.
#pragma once

#include <functional>

#include "api/reply.h"
#include "api/routes.h"

namespace hub {

// Runs `action` somewhere that may block, then calls `done` with its reply
// on the caller's own executor. Tests pass one that runs both inline.
using ActionRunner = std::function<void(BlockingAction action, std::function<void(Reply)> done)>;

}  // namespace hub
