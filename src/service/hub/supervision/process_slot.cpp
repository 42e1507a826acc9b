#include "supervision/process_slot.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "supervision/verification.h"

namespace hub {

namespace {

// The reply to a start that comes after the end of the service began; it
// hardly reaches anyone, as the process ends right after.
constexpr char SERVICE_ENDING_TEXT[] = "the service is stopping";

// How often the end of the service tries the slot's lock while a start holds it.
constexpr auto LOCK_POLL_INTERVAL = std::chrono::milliseconds(5);

// One start counted as under way for its whole run.
class StartTicket {
 public:
  explicit StartTicket(std::atomic<std::size_t>& count) : count_(count) {
    admitted_ = count_.fetch_add(1) < MAX_WAITING_VERIFICATIONS;
  }
  ~StartTicket() { count_.fetch_sub(1); }
  StartTicket(const StartTicket&) = delete;
  StartTicket& operator=(const StartTicket&) = delete;
  bool admitted() const { return admitted_; }

 private:
  std::atomic<std::size_t>& count_;
  bool admitted_ = false;
};

}  // namespace

ProcessSlot::ProcessSlot(LogBuffer& logs, std::string expected_sha256, ThreadStarter start_thread)
    : logs_(logs), expected_sha256_(std::move(expected_sha256)), start_thread_(std::move(start_thread)) {}

void ProcessSlot::stop_locked() {
  if (!core_) return;
  os::CoreHandles core = std::move(*core_);
  core_.reset();
  os::terminate_and_wait(core);
}

std::string ProcessSlot::stop_core() {
  std::lock_guard lock(mutex_);
  stop_locked();
  return {};
}

bool ProcessSlot::end_at_service_end(std::chrono::milliseconds limit) {
  // The lock is polled rather than taken with a timeout: a timed lock is a
  // call that ThreadSanitizer does not see, so it would report every access
  // under it as a race.
  std::unique_lock lock(mutex_, std::defer_lock);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(LOCK_POLL_INTERVAL);
  }
  service_ended_ = true;
  if (!core_) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  os::CoreHandles core = std::move(*core_);
  core_.reset();
  return os::terminate_and_wait(core, std::max(left, std::chrono::milliseconds(0)));
}

std::string ProcessSlot::start_core(StartParams params) {
  StartTicket ticket(starts_under_way_);
  if (!ticket.admitted()) return TOO_MANY_STARTS;

  // Verification takes no lock: the file stays open from here until the
  // process exists, so the file hashed is the file that runs.
  auto program = verify_program(params.path, expected_sha256_);
  if (!program) return program.error();
  if (after_verification_) after_verification_(params.path);

  // One hold from the stop of the old core to the start of the reader, so
  // two starts cannot leave a core running outside the slot.
  std::lock_guard lock(mutex_);
  // The service is ending: what would start now would outlive it.
  if (service_ended_) return SERVICE_ENDING_TEXT;

  // Made ready before the old core is stopped: a refusal or an early
  // failure leaves the running core alone.
  const bool public_file = program->placement.readable_by_everyone;
  const os::ProgramCheck check = [this, public_file](const os::Handle& file) -> std::optional<std::string> {
    auto digest = file.valid() ? handle_sha256(file) : os::Result<std::string>(os::OsError{});
    if (!digest) return refusal_text("", expected_sha256_);
    if (*digest != expected_sha256_) return mismatch_text(*digest, public_file, expected_sha256_);
    return std::nullopt;
  };
  // Started as the path that was checked, which is the one the core sees
  // as its own.
  auto staged = os::stage_core(program->file, program->placement.path, params.arg, check);
  if (!staged) {
    using Kind = os::LaunchError::Kind;
    if (staged.error().kind == Kind::refused) return staged.error().text;
    if (staged.error().kind == Kind::failed) stop_locked();
    logs_.push_log_line(staged.error().text);
    return staged.error().text;
  }
  stop_locked();

  auto created = os::release_core(std::move(*staged));
  program->file.reset();
  if (!created) {
    logs_.push_log_line(created.error());
    return created.error();
  }

  os::CoreHandles core = std::move(*created);
  auto reader = start_log_reader(std::move(core.stderr_read), logs_, start_thread_);
  if (!reader) {
    // Without a reader nobody drains the pipe: end the core rather than
    // leave it to block on a full pipe, and say why.
    os::terminate_and_wait(core);
    std::string text = os::describe_os_error(reader.error().code);
    logs_.push_log_line(text);
    return text;
  }
  core_ = std::move(core);
  return {};
}

bool ProcessSlot::holds_core() const {
  std::lock_guard lock(mutex_);
  return core_.has_value();
}

}  // namespace hub
