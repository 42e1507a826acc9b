// The launch of the core on Windows: CreateProcessW of the verified file's
// final path with an explicit list of inherited handles and the image-load
// policy, into a job object of its own, and the end of that job.
#include "os/win32_layer.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "os/command_line.h"
#include "os/windows_path_rules.h"

namespace hub::os {

namespace {

using win32::last_error;
using win32::native;
using win32::own;
using win32::usable;

// An inheritable copy of one of the service's standard handles, or an empty
// handle when the service has none (a service normally has none).
Result<Handle> inheritable_standard_handle(DWORD which) {
  HANDLE current = GetStdHandle(which);
  if (!usable(current)) return Handle();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), current, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return last_error();
  return own(copy);
}

// The image-load policy the core is created with: DLLs are taken from
// System32 before the program's own folder, and never from a remote share
// or a file of low integrity. The pin covers only the program; this keeps a
// DLL planted beside a copy of it from running as the service's account.
constexpr DWORD64 IMAGE_LOAD_POLICY = PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_PREFER_SYSTEM32_ALWAYS_ON |
                                      PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_REMOTE_ALWAYS_ON |
                                      PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_LOW_LABEL_ALWAYS_ON;

// Which attribute the system refused while the list was being made.
enum class Attribute { handle_list, job_list, mitigation };

struct AttributeFailure {
  Attribute attribute;
  DWORD code;
};

// PROC_THREAD_ATTRIBUTE_HANDLE_LIST: with it, bInheritHandles TRUE hands the
// core only the listed handles, not every inheritable handle the service
// happens to hold (sockets of the runtime, another core's pipe). With
// `job`, also PROC_THREAD_ATTRIBUTE_JOB_LIST, which puts the process in
// that job before its first instruction; with `mitigation`, also
// PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY.
class ProcessAttributes {
 public:
  // `handles`, `job` and `mitigation` must outlive the list, which points
  // into them.
  static Result<std::unique_ptr<ProcessAttributes>, AttributeFailure> create(std::vector<HANDLE>& handles,
                                                                             HANDLE* job,
                                                                             const DWORD64* mitigation) {
    const DWORD count = 1 + (job ? 1 : 0) + (mitigation ? 1 : 0);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    auto attributes = std::unique_ptr<ProcessAttributes>(new ProcessAttributes(size));
    auto list = attributes->list();
    if (!InitializeProcThreadAttributeList(list, count, 0, &size))
      return AttributeFailure{Attribute::handle_list, GetLastError()};
    attributes->initialized_ = true;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr))
      return AttributeFailure{Attribute::handle_list, GetLastError()};
    if (job && !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, job, sizeof *job, nullptr,
                                          nullptr))
      return AttributeFailure{Attribute::job_list, GetLastError()};
    if (mitigation && !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY,
                                                 const_cast<DWORD64*>(mitigation), sizeof *mitigation,
                                                 nullptr, nullptr))
      return AttributeFailure{Attribute::mitigation, GetLastError()};
    return attributes;
  }
  ~ProcessAttributes() {
    if (initialized_) DeleteProcThreadAttributeList(list());
  }
  ProcessAttributes(const ProcessAttributes&) = delete;
  ProcessAttributes& operator=(const ProcessAttributes&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  explicit ProcessAttributes(SIZE_T size) : storage_(size) {}
  std::vector<std::byte> storage_;
  bool initialized_ = false;
};

// The errors with which a system says it does not know an attribute (older
// Windows, some Wine versions).
bool unknown_to_system(DWORD error) { return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED; }

// How long a core that was created but never ran may take to end.
constexpr DWORD UNRUN_CORE_END_WAIT_MS = 5000;

// How often the end of a core looks whether its job has emptied.
constexpr DWORD JOB_POLL_INTERVAL_MS = 5;

// A job whose processes end when its last handle closes, with no way out
// for the processes it holds or the ones they start. Its handle is not
// inheritable and goes into no handle list, so the service holds the only
// one and the job ends with the service's process, however that ends.
Result<Handle> core_job() {
  Handle job = own(CreateJobObjectW(nullptr, nullptr));
  if (!job) return last_error();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(native(job), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return last_error();
  return job;
}

}  // namespace

// The longest command line CreateProcessW takes, its terminator included.
constexpr std::size_t MAX_COMMAND_LINE = 32767;

struct StagedCore::State {
  std::wstring application;
  std::vector<WCHAR> command_line;
};

StagedCore::StagedCore(std::unique_ptr<State> state) : state_(std::move(state)) {}
StagedCore::StagedCore(StagedCore&&) noexcept = default;
StagedCore& StagedCore::operator=(StagedCore&&) noexcept = default;
StagedCore::~StagedCore() = default;

Result<StagedCore, LaunchError> stage_core(const ProgramFile& program, std::string_view path,
                                           std::string_view arg, const ProgramCheck&) {
  using Kind = LaunchError::Kind;
  if (auto refusal = refuse_nul_bytes(path, arg)) return std::move(*refusal);

  auto state = std::make_unique<StagedCore::State>();
  // CreateProcessW may write into the command line, so it gets its own
  // buffer, terminated. Too long a line is refused here, while the running
  // core still runs, with the error CreateProcessW would give.
  auto command_line = win32::to_wide(windows_command_line(path, arg));
  if (!command_line) return LaunchError{Kind::failed, RefusalKind::unreadable, command_line.error()};
  if (command_line->size() + 1 > MAX_COMMAND_LINE)
    return LaunchError{Kind::failed_early, RefusalKind::unreadable, OsError{ERROR_INVALID_PARAMETER}};
  state->command_line.assign(command_line->begin(), command_line->end());
  state->command_line.push_back(L'\0');

  // The held file's final path, found when it was opened: a link
  // re-pointed after hashing changes nothing. It is \\?\X:\..., which
  // CreateProcessW takes. The file cannot change while it is held, so
  // there is nothing to hash again; a file without that path (opened
  // some other way) is refused.
  auto application = win32::to_wide(program.placement.final_path);
  if (!application || !windows_path::is_long_drive_path(*application))
    return LaunchError{Kind::refused, RefusalKind::path_form, OsError{application ? 0u : application.error().code}};
  state->application = std::move(*application);
  return StagedCore(std::move(state));
}

Result<CoreHandles> release_core(StagedCore staged) {
  auto& state = staged.state();

  // The core's standard error: the write end inheritable, the read end,
  // which the service keeps, not.
  HANDLE raw_read = nullptr, raw_write = nullptr;
  if (!CreatePipe(&raw_read, &raw_write, nullptr, 0)) return last_error();
  Handle stderr_read = own(raw_read);
  Handle stderr_write = own(raw_write);
  if (!SetHandleInformation(raw_write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
    return last_error();

  auto stdin_copy = inheritable_standard_handle(STD_INPUT_HANDLE);
  if (!stdin_copy) return stdin_copy.error();
  auto stdout_copy = inheritable_standard_handle(STD_OUTPUT_HANDLE);
  if (!stdout_copy) return stdout_copy.error();

  // Exactly the handles the core receives, each once.
  std::vector<HANDLE> inherited;
  for (const Handle* handle : {&*stdin_copy, &*stdout_copy, &stderr_write})
    if (handle->valid()) inherited.push_back(native(*handle));

  auto job = core_job();
  if (!job) return job.error();

  // In its job before its first instruction, so that nothing it starts can
  // be outside the job, and with the image-load policy. A system that does not
  // know an attribute creates the core without it rather than not at
  // all: without the job list suspended and put into the job before it
  // runs, without the policy unprotected, each said in a warning. The
  // combinations are tried in this order; the image-load policy is kept
  // over the job list, which suspension replaces.
  struct Attempt {
    bool job_list;
    bool image_load_policy;
  };
  constexpr Attempt ATTEMPTS[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  HANDLE job_handle = native(*job);
  // What the system said: to an attribute as the list was made, or to the
  // first creation it refused as it knows not all of them.
  DWORD job_list_refusal = ERROR_SUCCESS, policy_refusal = ERROR_SUCCESS, creation_refusal = ERROR_SUCCESS;
  PROCESS_INFORMATION created{};
  DWORD error = ERROR_SUCCESS;
  BOOL ok = FALSE;
  Attempt made{};
  for (const Attempt& attempt : ATTEMPTS) {
    if ((attempt.job_list && job_list_refusal != ERROR_SUCCESS) ||
        (attempt.image_load_policy && policy_refusal != ERROR_SUCCESS))
      continue;
    auto attributes = ProcessAttributes::create(inherited, attempt.job_list ? &job_handle : nullptr,
                                                attempt.image_load_policy ? &IMAGE_LOAD_POLICY : nullptr);
    if (!attributes) {
      const auto failure = attributes.error();
      error = failure.code;
      if (!unknown_to_system(error) || failure.attribute == Attribute::handle_list) break;
      (failure.attribute == Attribute::job_list ? job_list_refusal : policy_refusal) = error;
      continue;
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = native(*stdin_copy);
    startup.StartupInfo.hStdOutput = native(*stdout_copy);
    startup.StartupInfo.hStdError = native(stderr_write);
    startup.lpAttributeList = (*attributes)->list();
    const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                        (attempt.job_list ? 0 : CREATE_SUSPENDED);
    ok = CreateProcessW(state.application.c_str(), state.command_line.data(), nullptr, nullptr, TRUE, flags,
                        nullptr, nullptr, &startup.StartupInfo, &created);
    error = ok ? ERROR_SUCCESS : GetLastError();
    if (ok) {
      made = attempt;
      break;
    }
    if (!unknown_to_system(error)) break;
    if (creation_refusal == ERROR_SUCCESS) creation_refusal = error;
  }

  // The service's copies go now, whatever happened: once the core and its
  // descendants have closed the write end, the reader sees the end of data.
  stderr_write.reset();
  stdin_copy->reset();
  stdout_copy->reset();

  if (!ok) return OsError{error};
  CoreHandles core{own(created.hProcess), own(created.hThread), std::move(*job), 0, std::move(stderr_read), {}};
  if (!made.job_list) {
    // A core that cannot be put into its job or resumed never runs.
    if (!AssignProcessToJobObject(native(core.job), native(core.process)) ||
        ResumeThread(native(core.thread)) == static_cast<DWORD>(-1)) {
      const DWORD failure = GetLastError();
      TerminateProcess(native(core.process), 1);
      WaitForSingleObject(native(core.process), UNRUN_CORE_END_WAIT_MS);
      return OsError{failure};
    }
    core.warnings.push_back("the core was created suspended and then put into its job, because the system "
                            "refused to create it in its job: " +
                            describe_os_error(job_list_refusal != ERROR_SUCCESS ? job_list_refusal
                                                                                : creation_refusal));
  }
  if (!made.image_load_policy)
    core.warnings.push_back("the core was created without the image-load policy, because the system refused "
                            "it: " + describe_os_error(policy_refusal != ERROR_SUCCESS ? policy_refusal
                                                                                       : creation_refusal));
  return core;
}

bool terminate_and_wait(const CoreHandles& core, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left_ms = [&deadline] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, INFINITE - 1));
  };
  // The whole job: the core and everything it started, each with exit
  // code 1. TerminateProcess fails with ERROR_ACCESS_DENIED once the
  // process has ended: nothing to do then.
  if (!core.job || !TerminateJobObject(native(core.job), 1)) TerminateProcess(native(core.process), 1);
  if (WaitForSingleObject(native(core.process), left_ms()) != WAIT_OBJECT_0) return false;
  if (!core.job) return true;
  // Termination is asynchronous for each process of the job: the tree has
  // ended when the job counts no active process.
  for (;;) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(native(core.job), JobObjectBasicAccountingInformation, &accounting,
                                   sizeof accounting, nullptr))
      return true;  // nothing more to tell: the core itself has ended
    if (accounting.ActiveProcesses == 0) return true;
    if (left_ms() == 0) return false;
    Sleep(JOB_POLL_INTERVAL_MS);
  }
}

}  // namespace hub::os
