#include "supervision/process_slot.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "supervision/verification.h"

namespace hub {

namespace {

// The reply to a start whose path or argument holds a NUL byte.
constexpr char NUL_BYTE_TEXT[] = "nul byte found in provided data";

// What a start that failed to make its core ready answers and logs.
std::string launch_failure_text(const os::LaunchError& error) {
  if (error.kind == os::LaunchError::Kind::nul_byte) return NUL_BYTE_TEXT;
  return os::describe_os_error(error.error.code);
}

// How often the end of the service tries the slot's lock while a start holds it.
constexpr auto LOCK_POLL_INTERVAL = std::chrono::milliseconds(5);

// One start counted in one of its steps while it is there; admitted while
// fewer than `bound` are.
class StepTicket {
 public:
  StepTicket(std::atomic<std::size_t>& count, std::size_t bound) : count_(count) {
    admitted_ = count_.fetch_add(1) < bound;
  }
  ~StepTicket() { count_.fetch_sub(1); }
  StepTicket(const StepTicket&) = delete;
  StepTicket& operator=(const StepTicket&) = delete;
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
  // Starts still waiting for their hash are refused now, whatever holds
  // the lock.
  hashing_.close();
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
  // Verification takes no lock: the file stays open from here until the
  // process exists, so the file hashed is the file that runs.
  auto opened = [&]() -> os::Result<VerifiedProgram, StartRefusal> {
    StepTicket opening(opening_, MAX_OPENING_STARTS);
    if (!opening.admitted()) return StartRefusal{os::RefusalKind::too_many_starts, TOO_MANY_STARTS};
    return open_program(params.path, expected_sha256_);
  }();
  if (!opened) return opened.error().text;
  // Hashed in turns with the other starts' files, so that a short file is
  // not kept waiting by long ones.
  const auto size = os::file_size(opened->file);
  auto digest = hashing_.digest(opened->file, size ? *size : UINT64_MAX);
  if (!digest && digest.error() == HashFailure::crowded_out) return TOO_MANY_STARTS;
  if (!digest && digest.error() == HashFailure::ended) return SERVICE_ENDING_TEXT;
  auto program = judge_digest(std::move(*opened),
                              digest ? os::Result<std::string>(*digest) : os::Result<std::string>(os::OsError{}),
                              expected_sha256_);
  if (!program) return program.error().text;
  StepTicket waiting(waiting_launches_, MAX_WAITING_LAUNCHES);
  if (!waiting.admitted()) return TOO_MANY_STARTS;
  if (after_verification_) after_verification_(params.path);

  // One hold from the stop of the old core to the start of the reader, so
  // two starts cannot leave a core running outside the slot.
  std::lock_guard lock(mutex_);
  // The service is ending: what would start now would outlive it.
  if (service_ended_) return SERVICE_ENDING_TEXT;

  // Made ready before the old core is stopped: a refusal or an early
  // failure leaves the running core alone.
  // The digest of a file that no longer matches when hashed again.
  std::string rehashed_digest;
  const os::ProgramCheck check = [this, &rehashed_digest](const os::Handle& file) -> std::optional<os::RefusalKind> {
    auto digest = handle_sha256(file);
    if (!digest) return os::RefusalKind::unreadable;
    if (*digest == expected_sha256_) return std::nullopt;
    rehashed_digest = std::move(*digest);
    return os::RefusalKind::digest_mismatch;
  };
  // Started as the path that was checked, which is the one the core sees
  // as its own.
  auto staged = os::stage_core(program->file, program->placement.path, params.arg, check);
  if (!staged) {
    using Kind = os::LaunchError::Kind;
    if (staged.error().kind == Kind::refused)
      return mismatch_text(rehashed_digest, program->placement.readable_by_everyone, expected_sha256_);
    if (staged.error().kind == Kind::failed || staged.error().kind == Kind::nul_byte) stop_locked();
    std::string text = launch_failure_text(staged.error());
    logs_.push_log_line(text);
    return text;
  }
  stop_locked();

  auto created = os::release_core(std::move(*staged));
  program->file.reset();
  if (!created) {
    std::string text = os::describe_os_error(created.error().code);
    logs_.push_log_line(text);
    return text;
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
