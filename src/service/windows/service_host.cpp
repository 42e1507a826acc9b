#include "windows/service_host.h"

#include <cstdio>

#include "windows/service_main.h"
#include "windows/service_name.h"

namespace windows_host {

namespace {

// Time for the thread that called the handler to write its answer, which
// it does right after the handler returns. Kept short: an installer that
// stopped the service goes on to replace or remove its file, which the
// process holds until it has ended.
constexpr DWORD ANSWER_PASSING_MS = 5;
constexpr DWORD HANDLER_RETURN_LIMIT_MS = 1000;

// A failure that carries no Win32 code of its own (an exception out of
// the run): Windows' own code for it.
constexpr DWORD UNEXPECTED_FAILURE = ERROR_EXCEPTION_IN_SERVICE;

// Marks the span of a Stop path that runs on a thread other than the
// dispatcher's (Wine's handler thread).
class StopSpan {
 public:
  StopSpan(std::atomic<DWORD>& dispatcher, std::atomic<bool>& elsewhere, std::atomic<bool>& pending)
      : pending_(pending) {
    if (GetCurrentThreadId() == dispatcher.load()) return;
    pending_.store(true);
    elsewhere.store(true);
  }
  ~StopSpan() { pending_.store(false); }
  StopSpan(const StopSpan&) = delete;
  StopSpan& operator=(const StopSpan&) = delete;

 private:
  std::atomic<bool>& pending_;
};

}  // namespace

ServiceHost::SystemCalls ServiceHost::windows_calls() {
  return SystemCalls{
      [](LPHANDLER_FUNCTION_EX handler, void* context) -> SERVICE_STATUS_HANDLE {
        const auto name = to_utf16(SERVICE_NAME, "service name");
        if (!name) {
          SetLastError(name.error().kind == ServiceHostError::Kind::SystemCall ? name.error().code
                                                                               : ERROR_INVALID_NAME);
          return nullptr;
        }
        return RegisterServiceCtrlHandlerExW(name->c_str(), handler, context);
      },
      [](SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) { return SetServiceStatus(handle, status); },
      [] { service_parts().end_core_at_service_end(); },
  };
}

ServiceHost::ServiceHost(SystemCalls calls) : calls_(std::move(calls)) {}

std::optional<UINT> ServiceHost::run(const WorkerStart& start_workers, const Serve& serve) noexcept {
  // The first call: until it has succeeded nothing can be reported, and a
  // process that ended without a report is what the service control
  // manager would wait on.
  const SERVICE_STATUS_HANDLE handle = calls_.register_handler(handle_control, this);
  if (handle == nullptr) return 1;
  // The status handle is never closed; it stays valid until the process ends.
  status_handle_.store(handle);
  try {
    auto workers = start_workers();
    if (!workers) return end_with_failure(workers.error().code != 0 ? workers.error().code : UNEXPECTED_FAILURE);
    hub::WorkerContexts* running = nullptr;
    {
      const std::lock_guard lock(mutex_);
      workers_ = std::move(*workers);
      running = workers_.get();
    }
    // Stop is the only control the running service accepts.
    if (const DWORD refused = report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0); refused != NO_ERROR)
      return end_with_failure(refused);
    // Returns only on a failure; after a Stop the workers have been halted
    // and it does not return at all.
    const DWORD failure = serve(*running);
    return end_with_failure(failure != NO_ERROR ? failure : UNEXPECTED_FAILURE);
  } catch (...) {
    return end_with_failure(UNEXPECTED_FAILURE);
  }
}

std::optional<UINT> ServiceHost::end_with_failure(DWORD error) {
  // A Stop that has begun makes the one report and ends the process itself.
  if (stop_begun()) return std::nullopt;
  report_stopped(error, 1);
  return 1;
}

bool ServiceHost::stop_begun() const {
  const std::lock_guard lock(mutex_);
  return stop_begun_;
}

DWORD WINAPI ServiceHost::handle_control(DWORD control, DWORD, LPVOID, LPVOID context) noexcept {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // Returning gives the caller of ControlService its answer; the
      // dispatcher then returns in main, which ends the process with the
      // recorded exit code once that answer is out.
      static_cast<ServiceHost*>(context)->stop();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void ServiceHost::stop() {
  const StopSpan answering(dispatcher_thread_, answer_elsewhere_, answer_pending_);
  {
    // Held while the workers end; the workers never take this lock, so
    // joining them under it cannot wait for it.
    const std::lock_guard lock(mutex_);
    stop_begun_ = true;
    if (workers_) workers_->stop();
  }
  close_listener();
  // A refused report changes nothing here: the core must end either way.
  report(SERVICE_STOP_PENDING, 0, STOP_WAIT_HINT_MS);
  try {
    calls_.end_core();
  } catch (...) {
    // Whatever the core's end ran into, the process ends right after, and
    // with it the job that holds the core.
  }
  report_stopped(NO_ERROR, 0);
}

void ServiceHost::close_listener() {
  const SOCKET listener = listener_.exchange(INVALID_SOCKET);
  if (listener != INVALID_SOCKET) closesocket(listener);
}

DWORD ServiceHost::report(DWORD state, DWORD accepted, DWORD wait_hint) {
  const SERVICE_STATUS_HANDLE handle = status_handle_.load();
  if (handle == nullptr) return ERROR_INVALID_HANDLE;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, NO_ERROR, 0, wait_hint == 0 ? 0u : 1u,
                        wait_hint};
  return calls_.set_status(handle, &status) ? NO_ERROR : GetLastError();
}

void ServiceHost::report_stopped(DWORD win32_exit_code, UINT process_exit_code) {
  std::call_once(stopped_once_, [&] {
    exit_code_.store(process_exit_code);
    const SERVICE_STATUS_HANDLE handle = status_handle_.load();
    if (handle == nullptr) return;
    SERVICE_STATUS stopped{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, win32_exit_code, 0, 0, 0};
    // A refused report leaves nothing to do: the process ends either way.
    calls_.set_status(handle, &stopped);
  });
}

void ServiceHost::wait_for_stop_answer() const {
  if (!answer_elsewhere_.load()) return;
  for (DWORD waited = 0; answer_pending_.load() && waited < HANDLER_RETURN_LIMIT_MS; ++waited) Sleep(1);
  Sleep(ANSWER_PASSING_MS);
}

ServiceHost& service_host() {
  static ServiceHost host(ServiceHost::windows_calls());
  return host;
}

void end_process(UINT code) {
  std::fflush(stdout);
  WSACleanup();
  ExitProcess(code);
}

}  // namespace windows_host
