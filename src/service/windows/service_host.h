// The one owner of the Windows service's state: the worker threads, the
// status handle, the listening socket, the exit code and the Stop
// control's answer. service_main runs its start through it, the control
// handler reaches it as its context, and the Stop path reads in its file.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "http/worker_contexts.h"
#include "windows/service_host_error.h"

namespace windows_host {

// The wait hint of the STOP_PENDING report: the core's end (a few seconds
// at most) and the STOPPED report after it.
inline constexpr DWORD STOP_WAIT_HINT_MS = 10000;

class ServiceHost {
 public:
  // The calls to the service control manager and the core's end, as
  // service_main makes them; tests replace them.
  struct SystemCalls {
    // RegisterServiceCtrlHandlerExW for our service name; null with the
    // thread's last error set on failure.
    std::function<SERVICE_STATUS_HANDLE(LPHANDLER_FUNCTION_EX handler, void* context)> register_handler;
    // SetServiceStatus: FALSE with the last error set on failure.
    std::function<BOOL(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status)> set_status;
    // Ends the running core as `stop` does, waiting a few seconds at most.
    std::function<void()> end_core;
  };
  static SystemCalls windows_calls();

  using WorkerStart = std::function<HostResult<std::unique_ptr<hub::WorkerContexts>>()>;
  // Binds and serves on the workers for the rest of the process's life;
  // returns only on a failure, with its Win32 error code.
  using Serve = std::function<DWORD(hub::WorkerContexts& workers)>;

  explicit ServiceHost(SystemCalls calls);
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // service_main's sequence, in the order Microsoft gives: the handler is
  // registered first, then the workers start, Running is reported once and
  // `serve` runs. Every failure after the registration is reported as
  // SERVICE_STOPPED with its error. Yields the exit code the process must
  // end with at once (1, after a failure; also when the registration itself
  // failed, with nothing to report through), or nothing once a Stop has
  // taken over the end.
  std::optional<UINT> run(const WorkerStart& start_workers, const Serve& serve) noexcept;

  // The handler registered by run, `context` being the host. Stop runs the
  // Stop path; Interrogate answers NO_ERROR; every other control
  // ERROR_CALL_NOT_IMPLEMENTED.
  static DWORD WINAPI handle_control(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) noexcept;

  // The Stop path, in this order: no handler runs any more (requests in
  // flight get no reply), the port is free for a service started right
  // after, STOP_PENDING with a wait hint, the core (and all it started)
  // ends, then the one STOPPED report, with 0.
  void stop();

  // The listening socket the Stop path closes: published once bound,
  // withdrawn when the accept loop has given it up.
  void publish_listener(SOCKET listener) { listener_.store(listener); }
  void withdraw_listener() { listener_.store(INVALID_SOCKET); }

  // Reports SERVICE_STOPPED with `win32_exit_code` (no controls accepted,
  // check point and wait hint 0) and records `process_exit_code` first.
  // Only the first call reports and records: a second STOPPED report can
  // crash the process. Without a status handle nothing is reported, but the
  // code is still recorded.
  void report_stopped(DWORD win32_exit_code, UINT process_exit_code);

  // The process exit code recorded by the STOPPED report; 0 before it.
  UINT exit_code() const { return exit_code_.load(); }

  // The Stop control's answer reaches its caller only after the handler has
  // returned, written by the thread that called the handler. On Windows
  // that is the thread running the dispatcher, which therefore returns only
  // once the answer is out. Wine calls the handler on a thread of its own
  // and lets the dispatcher return as soon as SERVICE_STOPPED is reported;
  // ending the process at once can then cut the answer off (the caller of
  // ControlService sees a broken pipe). So the dispatcher's thread notes
  // itself, the Stop path marks its span, and the end of the process waits
  // (at most a second, then a moment for the answer to pass) for an answer
  // still on its way from another thread.
  void note_dispatcher_thread() { dispatcher_thread_.store(GetCurrentThreadId()); }
  void wait_for_stop_answer() const;

 private:
  // Reports `state`; a refused report gives its error, NO_ERROR otherwise.
  DWORD report(DWORD state, DWORD accepted, DWORD wait_hint);
  std::optional<UINT> end_with_failure(DWORD error);
  bool stop_begun() const;
  void close_listener();

  const SystemCalls calls_;
  // Guards workers_ and stop_begun_: the Stop path halts the workers under
  // it, so run cannot hand them over meanwhile.
  mutable std::mutex mutex_;
  std::unique_ptr<hub::WorkerContexts> workers_;
  bool stop_begun_ = false;
  std::atomic<SERVICE_STATUS_HANDLE> status_handle_{nullptr};
  std::atomic<SOCKET> listener_{INVALID_SOCKET};
  std::atomic<UINT> exit_code_{0};
  std::once_flag stopped_once_;
  std::atomic<DWORD> dispatcher_thread_{0};
  // Set when a Stop begins on a thread other than the dispatcher's;
  // answer_pending_ is cleared again when it returns.
  std::atomic<bool> answer_elsewhere_{false};
  std::atomic<bool> answer_pending_{false};
};

// The service process's one host, with the Windows calls.
ServiceHost& service_host();

// Flushes standard output, releases the socket library and ends every
// thread of the process with `code`, so that no static destructor runs while
// workers, blocking threads and log readers still run.
[[noreturn]] void end_process(UINT code);

}  // namespace windows_host
