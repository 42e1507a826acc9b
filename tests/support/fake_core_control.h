// A CoreControl that records what the routes asked of it.
#pragma once

#include <string>
#include <vector>

#include "api/routes.h"

namespace hub::test {

class FakeCoreControl : public CoreControl {
 public:
  std::string start_core(StartParams params) override {
    starts.push_back(std::move(params));
    return start_reply;
  }
  std::string stop_core() override {
    ++stops;
    return {};
  }
  SharedText render_logs() override { return std::make_shared<const std::string>(logs); }
  std::string_view expected_sha256() const override { return digest; }

  std::vector<StartParams> starts;
  int stops = 0;
  std::string start_reply;
  std::string logs = "a\n\nb\n";
  std::string digest = std::string(64, 'd');
};

}  // namespace hub::test
