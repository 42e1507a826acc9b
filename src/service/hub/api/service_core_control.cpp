// The route actions of the running service: the process-wide slot and log
// buffer, checked against the digest fixed at build time.
#include "api/blocking_pool.h"
#include "api/routes.h"
#include "expected_sha256.h"
#include "supervision/process_slot.h"

namespace hub {

// Starts and stops share the blocking pool. The starts under way, which
// may all be waiting on slow opens or on their turns to be hashed, hold at
// most MAX_STARTS_HOLDING_THREADS of its threads; the rest are kept for
// stops and the starts refused at once, so a stop is always answered.
static_assert(MAX_BLOCKING_THREADS >= 2 * MAX_STARTS_HOLDING_THREADS,
              "the blocking pool must keep threads that no verification holds");

namespace {

class ServiceCoreControl final : public CoreControl {
 public:
  std::string start_core(StartParams params) override { return hub::start_core(std::move(params)); }
  std::string stop_core() override { return hub::stop_core(); }
  SharedText render_logs() override { return process_log_buffer().rendered_logs(); }
  std::string_view expected_sha256() const override { return EXPECTED_SHA256; }
};

}  // namespace

CoreControl& service_core_control() {
  static ServiceCoreControl control;
  return control;
}

}  // namespace hub
