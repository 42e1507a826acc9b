// The figures a run reports at its end: what it did to the service and what
// the service looked like before and after.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace hub::load {

struct Figures {
  std::atomic<std::uint64_t> connections_held{0};    // most connections open at once
  std::atomic<std::uint64_t> requests_answered{0};   // replies received and checked
  std::atomic<std::uint64_t> requests_unanswered{0};
  std::atomic<std::uint64_t> faults_tried{0};        // broken clients, bad frames, faulty cores
  std::atomic<std::uint64_t> crashes{0};             // service processes that died on their own

  void note_held(std::uint64_t open);
  // One line per case: the service's memory and descriptors before and after.
  void note_case(const std::string& line);
  std::string summary() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> cases_;
};

Figures& figures();

}  // namespace hub::load
