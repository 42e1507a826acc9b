// The launch of the core on Windows: CreateProcessW of the verified file's
// final path with an explicit list of inherited handles and the image-load
// policy, into a job object of its own, and the end of that job.
#include "os/win32_layer.h"

#include <algorithm>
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

// PROC_THREAD_ATTRIBUTE_HANDLE_LIST: with it, bInheritHandles TRUE hands the
// core only the listed handles, not every inheritable handle the service
// happens to hold (sockets of the runtime, another core's pipe). With
// `mitigation`, also PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY.
class ProcessAttributes {
 public:
  // `handles` and `mitigation` must outlive the list, which points into them.
  static Result<std::unique_ptr<ProcessAttributes>> create(std::vector<HANDLE>& handles,
                                                           const DWORD64* mitigation) {
    const DWORD count = mitigation ? 2 : 1;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    auto attributes = std::unique_ptr<ProcessAttributes>(new ProcessAttributes(size));
    auto list = attributes->list();
    if (!InitializeProcThreadAttributeList(list, count, 0, &size)) return last_error();
    attributes->initialized_ = true;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr))
      return last_error();
    if (mitigation && !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY,
                                                 const_cast<DWORD64*>(mitigation), sizeof *mitigation,
                                                 nullptr, nullptr))
      return last_error();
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

Result<StagedCore, LaunchError> stage_core(const Handle& program, std::string_view path,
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

  // The held file's own path, links resolved: a link re-pointed after
  // hashing changes nothing. Wine answers in the \\?\Z:\... form, which
  // CreateProcessW takes.
  auto application = win32::located_path(program, path);
  if (!application || (!windows_path::is_long_drive_path(*application) &&
                       !windows_path::is_drive_path(*application)))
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

  // Created suspended and put into the job before its first instruction,
  // so that nothing it starts can be outside the job.
  // With the image-load policy where the system takes it; a system that
  // knows no such attribute (older Windows, some Wine versions) creates the
  // core with the handle list alone rather than not at all.
  PROCESS_INFORMATION created{};
  DWORD error = ERROR_SUCCESS;
  BOOL ok = FALSE;
  for (const DWORD64* mitigation : {&IMAGE_LOAD_POLICY, static_cast<const DWORD64*>(nullptr)}) {
    auto attributes = ProcessAttributes::create(inherited, mitigation);
    if (!attributes) {
      error = attributes.error().code;
      continue;
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = native(*stdin_copy);
    startup.StartupInfo.hStdOutput = native(*stdout_copy);
    startup.StartupInfo.hStdError = native(stderr_write);
    startup.lpAttributeList = (*attributes)->list();
    ok = CreateProcessW(state.application.c_str(), state.command_line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                        nullptr, nullptr,
                        &startup.StartupInfo, &created);
    error = ok ? ERROR_SUCCESS : GetLastError();
    if (ok || !mitigation || (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED)) break;
  }

  // The service's copies go now, whatever happened: once the core and its
  // descendants have closed the write end, the reader sees the end of data.
  stderr_write.reset();
  stdin_copy->reset();
  stdout_copy->reset();

  if (!ok) return OsError{error};
  CoreHandles core{own(created.hProcess), own(created.hThread), std::move(*job), 0, std::move(stderr_read)};
  // A core that cannot be put into its job or resumed never runs.
  if (!AssignProcessToJobObject(native(core.job), native(core.process)) ||
      ResumeThread(native(core.thread)) == static_cast<DWORD>(-1)) {
    const DWORD failure = GetLastError();
    TerminateProcess(native(core.process), 1);
    WaitForSingleObject(native(core.process), INFINITE);
    return OsError{failure};
  }
  return core;
}

bool terminate_and_wait(const CoreHandles& core, std::optional<std::chrono::milliseconds> limit) {
  // The whole job: the core and everything it started, each with exit
  // code 1. TerminateProcess fails with ERROR_ACCESS_DENIED once the
  // process has ended: nothing to do then.
  if (!core.job || !TerminateJobObject(native(core.job), 1)) TerminateProcess(native(core.process), 1);
  const DWORD wait = limit ? static_cast<DWORD>(std::min<std::int64_t>(limit->count(), INFINITE - 1)) : INFINITE;
  return WaitForSingleObject(native(core.process), wait) == WAIT_OBJECT_0;
}

}  // namespace hub::os
