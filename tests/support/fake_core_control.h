// A CoreControl that records what the routes asked of it, for the tests and
// fuzzers of the routes and both transports.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/routes.h"

namespace hub::test {

class FakeCoreControl : public CoreControl {
 public:
  std::string start_core(StartParams params) override {
    calls.push_back("start");
    starts.push_back(std::move(params));
    return start_reply;
  }
  std::string stop_core() override {
    calls.push_back("stop");
    ++stops;
    return {};
  }
  SharedText render_logs() override {
    calls.push_back("logs");
    return std::make_shared<const std::string>(logs);
  }
  std::string_view expected_sha256() const override { return digest; }

  std::vector<std::string> calls;  // "start", "stop", "logs", in order
  std::vector<StartParams> starts;
  int stops = 0;
  std::string start_reply;
  std::string logs = "a\n\nb\n";
  std::string digest = std::string(64, 'd');
};

}  // namespace hub::test
