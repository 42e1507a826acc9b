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
#include "supervision/hash_turns.h"
#include "supervision/log_buffer.h"
#include "supervision/log_reader.h"
#include "supervision/verification.h"

namespace hub {

// How many starts may be opening and checking their file at once. An open
// can be made to hang (an open on a FUSE mount that others may serve never
// returns), holding its thread, so past the bound a start is refused at
// once. Each is quick otherwise.
inline constexpr std::size_t MAX_OPENING_STARTS = 64;

// How many starts whose file matched may wait for the slot at once (each
// holds a thread while the old core is stopped and the new one started).
inline constexpr std::size_t MAX_WAITING_LAUNCHES = 32;

// The threads that starts can hold at most: those opening, those waiting
// for their hash (HashTurns' bound) and those waiting to launch. Far fewer
// than the blocking pool has, so that stop, which never waits for a
// verification, always finds one.
inline constexpr std::size_t MAX_STARTS_HOLDING_THREADS = MAX_OPENING_STARTS + MAX_PENDING_HASHES + MAX_WAITING_LAUNCHES;

class ProcessSlot {
 public:
  ProcessSlot(LogBuffer& logs, std::string expected_sha256,
              ThreadStarter start_thread = os::start_detached_thread);

  // Verifies params.path, ends the running core and starts the new one. The
  // text is empty on success, else the refusal or the failure's description
  // (TOO_MANY_STARTS when one of its steps is at its bound: opening, the
  // hashing, or waiting to launch).
  std::string start_core(StartParams params);

  // Ends the running core, if any, and waits for it. Always the empty text.
  std::string stop_core();

  // The end of the service: ends the running core as stop_core does and
  // refuses every later start and every start still waiting for its hash,
  // so that no core outlives the service. Waits at most `limit` for a
  // start or stop in progress; false when that did not end in time (the
  // process then ends without waiting longer).
  bool end_at_service_end(std::chrono::milliseconds limit);

  // Whether the slot holds a record (tests only look).
  bool holds_core() const;

  // Starts whose file waits for its hash or is being hashed (tests only look).
  std::size_t hashes_pending() const { return hashing_.pending(); }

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
  std::atomic<std::size_t> opening_{0};          // starts opening their file
  std::atomic<std::size_t> waiting_launches_{0};  // starts past their hash
  HashTurns hashing_;
  std::function<void(const std::string& path)> after_verification_;
};

// How long the end of the service waits for the core to end.
inline constexpr std::chrono::seconds SERVICE_END_CORE_WAIT{5};

}  // namespace hub
