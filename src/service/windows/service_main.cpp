#include "windows/service_main.h"

#include <winsock2.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "api/blocking_pool.h"
#include "http/listener.h"
#include "http/runtime_config.h"
#include "http/worker_contexts.h"
#include "windows/control_listener.h"
#include "windows/service_name.h"
#include "windows/service_stop.h"
#include "windows/standard_error.h"

namespace windows_host {

namespace {

namespace asio = boost::asio;

// The handler context: registration wants a value, the handler reads none.
char handler_context_placeholder;

// The status reported once the service runs: Stop is the only control it
// accepts. The one other report is SERVICE_STOPPED, at its end.
constexpr SERVICE_STATUS RUNNING_STATUS{
    SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, NO_ERROR, 0, 0, 0};

// The workers of service_main while they live, for the Stop control.
std::mutex running_runtime_lock;
hub::WorkerContexts* running_runtime = nullptr;

class RuntimeForStop {
 public:
  explicit RuntimeForStop(hub::WorkerContexts& runtime) {
    const std::lock_guard lock(running_runtime_lock);
    running_runtime = &runtime;
  }
  ~RuntimeForStop() {
    const std::lock_guard lock(running_runtime_lock);
    running_runtime = nullptr;
  }
  RuntimeForStop(const RuntimeForStop&) = delete;
  RuntimeForStop& operator=(const RuntimeForStop&) = delete;
};

// Held while the workers end, so that service_main cannot destroy them
// meanwhile. The workers never take this lock, so joining them under it
// cannot wait for it.
void end_running_runtime() {
  const std::lock_guard lock(running_runtime_lock);
  if (running_runtime != nullptr) running_runtime->stop();
}

std::size_t logical_processors() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors;  // worker_thread_count makes 0 into 1
}

// A listener that cannot be had ends the service: the bind's error goes
// into the STOPPED report, so that Windows records a stop with that error
// instead of a crash, and the process exits with 1.
[[noreturn]] void end_on_bind_failure(const boost::system::error_code& error) {
  write_standard_error(hub::bind_failure_message(hub::control_endpoint(), error) + "\n");
  report_stopped(static_cast<DWORD>(error.value()), 1);
  end_process(1);
}

}  // namespace

void WINAPI service_main(DWORD argc, LPWSTR* argv) noexcept {
  // Nothing may unwind into the service control manager: a runtime that
  // cannot be built (or a run that throws) just ends the service main.
  try {
    const std::vector<std::wstring> arguments(argv, argv + argc);  // kept, read by nothing
    auto workers = hub::WorkerContexts::start(hub::worker_thread_count(logical_processors()));
    if (!workers) return;
    const RuntimeForStop for_stop(**workers);
    auto finished = asio::co_spawn((*workers)->first(), run_service(**workers), asio::use_future);
    (void)finished.get();  // the result is discarded
  } catch (...) {
  }
}

asio::awaitable<HostResult<void>> run_service(hub::WorkerContexts& workers) {
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  {
    const auto name = to_utf16(SERVICE_NAME, "service name");
    if (!name) co_return name.error();
    status_handle = RegisterServiceCtrlHandlerExW(name->c_str(), control_handler, &handler_context_placeholder);
    if (status_handle == nullptr) co_return ServiceHostError::system_call(GetLastError());
  }
  // The status handle is never closed; it stays valid until the process ends.
  keep_status_handle(status_handle);
  SERVICE_STATUS status = RUNNING_STATUS;
  if (!SetServiceStatus(status_handle, &status)) co_return ServiceHostError::system_call(GetLastError());
  // Running is reported before the bind: a port that stays taken shows as a
  // service that stops with the bind's error soon after it started.
  auto listener = co_await bind_control_listener();
  if (!listener) end_on_bind_failure(listener.error());
  publish_control_listener(listener->native_handle());
  co_await hub::serve_control_api(std::move(*listener), hub::service_core_control(),
                                  hub::pool_action_runner(hub::service_blocking_pool()), workers);
  withdraw_control_listener();
  co_return HostResult<void>();
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) noexcept {
  switch (control) {
    case SERVICE_CONTROL_STOP: {
      // In this order: no handler runs any more (requests in flight get no
      // reply; a running core stays), the port is free for a service
      // started right after, and then the one STOPPED report. Returning
      // gives the caller of ControlService its answer; the dispatcher then
      // returns in main, which ends the process with exit code 0 once that
      // answer is out.
      const StopAnswer answering;
      end_running_runtime();
      close_control_listener();
      report_stopped(NO_ERROR, 0);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

}  // namespace windows_host
