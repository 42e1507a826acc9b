// The one core the service supervises: its start, its stop and the slot that
// remembers it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "os/os.h"
#include "start_params.h"
#include "supervision/log_buffer.h"
#include "supervision/log_reader.h"

namespace hub {

// How many starts may be under way at once. Each holds a thread while it
// reads its file, and reading can be made slow (a slow disk; on Windows an
// oplock or byte-range lock that any reader of the file can take); past
// the bound a start is refused at once, so that those threads stay few and
// stop, which never waits for a verification, always finds one.
inline constexpr std::size_t MAX_WAITING_VERIFICATIONS = 32;

// What a start beyond MAX_WAITING_VERIFICATIONS answers.
inline constexpr char TOO_MANY_STARTS[] =
    "Too many starts are being verified at once; try again once one of them has been answered.";

class ProcessSlot {
 public:
  ProcessSlot(LogBuffer& logs, std::string expected_sha256,
              ThreadStarter start_thread = os::start_detached_thread);

  // Verifies params.path, ends the running core and starts the new one. The
  // text is empty on success, else the refusal or the failure's description
  // (TOO_MANY_STARTS, at once, while MAX_WAITING_VERIFICATIONS are under way).
  std::string start_core(StartParams params);

  // Ends the running core, if any, and waits for it. Always the empty text.
  std::string stop_core();

  // The end of the service: ends the running core as stop_core does and
  // refuses every later start, so that no core outlives the service. Waits
  // at most `limit` for a start or stop in progress; false when that did
  // not end in time (the process then ends without waiting longer).
  bool end_at_service_end(std::chrono::milliseconds limit);

  // Whether the slot holds a record (tests only look).
  bool holds_core() const;

  // Runs between the hashing of a start's file and its launch, the start
  // still counted as under way. Only tests set it, to act on the file at
  // the moment an attacker would, or to hold verifications open.
  void set_after_verification(std::function<void(const std::string& path)> hook) {
    after_verification_ = std::move(hook);
  }

 private:
  void stop_locked();

  LogBuffer& logs_;
  const std::string expected_sha256_;
  const ThreadStarter start_thread_;
  mutable std::mutex mutex_;
  // The running core's handles (its standard error belongs to its reader).
  std::optional<os::CoreHandles> core_;
  bool service_ended_ = false;  // set by end_at_service_end, under mutex_
  std::atomic<std::size_t> starts_under_way_{0};
  std::function<void(const std::string& path)> after_verification_;
};

// How long the end of the service waits for the core to end.
inline constexpr std::chrono::seconds SERVICE_END_CORE_WAIT{5};

}  // namespace hub
