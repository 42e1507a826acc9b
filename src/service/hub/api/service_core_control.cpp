#include "api/service_core_control.h"

#include "api/blocking_pool.h"
#include "expected_sha256.h"

namespace hub {

// Starts and stops share the blocking pool. The starts under way, which
// may all be waiting on slow reads, hold at most MAX_WAITING_VERIFICATIONS
// of its threads; the rest are kept for stops and the starts refused at
// once, so a stop is always answered.
static_assert(MAX_BLOCKING_THREADS >= 4 * MAX_WAITING_VERIFICATIONS,
              "the blocking pool must keep threads that no verification holds");

ServiceParts::ServiceParts() : slot_(logs_, EXPECTED_SHA256), control_(slot_, logs_, EXPECTED_SHA256) {}

}  // namespace hub
