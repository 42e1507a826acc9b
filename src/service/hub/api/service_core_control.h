// The service's own CoreControl: the routes' work done on a process slot and
// its log buffer, checked against a digest. ServiceParts owns one of each
// for a host, which keeps it for the life of the process.
#pragma once

#include <string>
#include <string_view>

#include "api/routes.h"
#include "supervision/log_buffer.h"
#include "supervision/process_slot.h"

namespace hub {

class ServiceCoreControl final : public CoreControl {
 public:
  ServiceCoreControl(ProcessSlot& slot, LogBuffer& logs, std::string_view expected_sha256)
      : slot_(slot), logs_(logs), expected_sha256_(expected_sha256) {}

  std::string start_core(StartParams params) override { return slot_.start_core(std::move(params)); }
  std::string stop_core() override { return slot_.stop_core(); }
  SharedText render_logs() override { return logs_.rendered_logs(); }
  std::string_view expected_sha256() const override { return expected_sha256_; }

 private:
  ProcessSlot& slot_;
  LogBuffer& logs_;
  const std::string expected_sha256_;
};

// The core-side state of the running service: the log buffer, the slot that
// writes to it, and the routes' control over both, checked against the
// digest fixed at build time.
class ServiceParts {
 public:
  ServiceParts();
  ServiceParts(const ServiceParts&) = delete;
  ServiceParts& operator=(const ServiceParts&) = delete;

  CoreControl& control() { return control_; }

  // The end of the service: the slot's end_at_service_end with
  // SERVICE_END_CORE_WAIT.
  bool end_core_at_service_end() { return slot_.end_at_service_end(SERVICE_END_CORE_WAIT); }

 private:
  LogBuffer logs_;
  ProcessSlot slot_;
  ServiceCoreControl control_;
};

}  // namespace hub
