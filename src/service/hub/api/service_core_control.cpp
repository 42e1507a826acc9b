#include "api/service_core_control.h"

#include "api/blocking_pool.h"
#include "expected_sha256.h"

namespace hub {

// Starts and stops share the blocking pool. The starts under way, which
// may all be waiting on slow opens or on their turns to be hashed, hold at
// most MAX_STARTS_HOLDING_THREADS of its threads; the rest are kept for
// stops and the starts refused at once, so a stop is always answered.
static_assert(MAX_BLOCKING_THREADS >= 2 * MAX_STARTS_HOLDING_THREADS,
              "the blocking pool must keep threads that no verification holds");

ServiceParts::ServiceParts() : slot_(logs_, EXPECTED_SHA256), control_(slot_, logs_, EXPECTED_SHA256) {}

}  // namespace hub
