// The one owner of the Windows service's state: the worker threads, the
// status handle and its check points, the listening socket, the exit code
// and the Stop request. service_main runs the service's life through it on
// its own thread; the control handler reaches it as its context and only
// hands the Stop over.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "events/events.h"
#include "http/worker_contexts.h"
#include "windows/service_host_error.h"

namespace windows_host {

// The wait hint of START_PENDING: the bind's retries (10 s) and the start
// of the workers before them.
inline constexpr DWORD START_WAIT_HINT_MS = 15000;
// The wait hint of each STOP_PENDING report: the core's end (a few seconds
// at most) and the workers' after it.
inline constexpr DWORD STOP_WAIT_HINT_MS = 10000;

class ServiceHost {
 public:
  // The calls to the service control manager, the core's end and the
  // event writer, as service_main makes them; tests replace them.
  struct SystemCalls {
    // RegisterServiceCtrlHandlerExW for our service name; null with the
    // thread's last error set on failure.
    std::function<SERVICE_STATUS_HANDLE(LPHANDLER_FUNCTION_EX handler, void* context)> register_handler;
    // SetServiceStatus: FALSE with the last error set on failure.
    std::function<BOOL(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status)> set_status;
    // Ends the running core as `stop` does, waiting a few seconds at most.
    std::function<void()> end_core;
    hub::events::EventWriter write_event;
  };
  static SystemCalls windows_calls();

  using WorkerStart = std::function<HostResult<std::unique_ptr<hub::WorkerContexts>>()>;

  // What the serving side tells the host. Both may be called from any
  // thread.
  struct ServeProgress {
    // Another bind attempt is about to be made: the start is still pending.
    std::function<void()> retrying;
    // The listener is bound and listening: the service is RUNNING.
    std::function<void(SOCKET listener)> bound;
    // Serving has ended (a failed bind, or the accept loop gave up) with
    // this Win32 code; ignored once a Stop has begun.
    std::function<void(DWORD error)> ended;
  };
  // Starts binding and serving on the workers and returns at once; reports
  // through `progress`.
  using Serve = std::function<void(hub::WorkerContexts& workers, const ServeProgress& progress)>;

  explicit ServiceHost(SystemCalls calls);
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // service_main's sequence: the handler is registered first, START_PENDING
  // is reported, the workers start and serving begins; RUNNING is reported
  // once the listener is bound, and only then is Stop accepted. Then this
  // thread waits for the end: after a Stop it runs the Stop's work (see
  // handle_control) and reports STOPPED with 0; after a failure it reports
  // STOPPED with its error. Yields the process's exit code (1 after a
  // failure or a refused registration, 0 after a Stop).
  UINT run(const WorkerStart& start_workers, const Serve& serve) noexcept;

  // The handler registered by run, `context` being the host. Stop reports
  // STOP_PENDING with a wait hint, wakes run's thread and returns at once;
  // Interrogate answers NO_ERROR; every other control
  // ERROR_CALL_NOT_IMPLEMENTED.
  static DWORD WINAPI handle_control(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) noexcept;

  // The process exit code recorded by the STOPPED report; 0 before it.
  UINT exit_code() const { return exit_code_.load(); }

 private:
  // Reports `state` with the next check point (0 for a settled state); a
  // refused report gives its error, NO_ERROR otherwise.
  DWORD report(DWORD state, DWORD accepted, DWORD wait_hint);
  // Reports SERVICE_STOPPED with `win32_exit_code` and records
  // `process_exit_code` first. Only the first call reports: a second
  // STOPPED report can crash the process.
  void report_stopped(DWORD win32_exit_code, UINT process_exit_code);
  void report_running(SOCKET listener);
  void serving_ended(DWORD error);
  void request_stop();
  void run_stop(hub::WorkerContexts* workers);
  UINT end_with_failure(DWORD error);
  void close_listener();

  const SystemCalls calls_;
  // Orders the status reports, so that check points only grow.
  std::mutex report_mutex_;
  DWORD check_point_ = 0;
  DWORD pending_state_ = 0;  // the pending state last reported, else 0
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;  // under report_mutex_
  bool running_reported_ = false;                  // under report_mutex_
  bool stopped_reported_ = false;                  // under report_mutex_
  std::atomic<bool> running_announced_{false};  // the first bound() only
  std::atomic<SOCKET> listener_{INVALID_SOCKET};
  std::atomic<UINT> exit_code_{0};
  // What run's thread waits for: a Stop, or the end of serving.
  std::mutex end_mutex_;
  std::condition_variable end_changed_;
  bool stop_requested_ = false;           // under end_mutex_
  std::optional<DWORD> serving_failure_;  // under end_mutex_
  // Cleared by the handler as its last step before it returns with the
  // Stop's answer; see run_stop.
  std::atomic<bool> stop_handler_returning_{false};
};

// The service process's one host, with the Windows calls.
ServiceHost& service_host();

// Flushes standard output, releases the socket library and ends every
// thread of the process with `code`, so that no static destructor runs while
// workers, blocking threads and log readers still run.
[[noreturn]] void end_process(UINT code);

}  // namespace windows_host
