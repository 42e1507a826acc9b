// The route actions of the running service: the process-wide slot and log
// buffer, checked against the digest fixed at build time.
#include "api/routes.h"
#include "expected_sha256.h"
#include "supervision/process_slot.h"

namespace hub {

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
