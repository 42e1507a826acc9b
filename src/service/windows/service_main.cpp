#include "windows/service_main.h"

#include <winsock2.h>

#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "api/control_api.h"
#include "api/runtime_config.h"
#include "api/worker_contexts.h"
#include "windows/service_name.h"

namespace windows_host {

namespace {

namespace asio = boost::asio;

// The handler context: registration wants a value, the handler reads none.
char handler_context_placeholder;

// The one status this service ever reports. Stop is the only control it
// accepts; Running is reported once and never changes.
constexpr SERVICE_STATUS RUNNING_STATUS{
    SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, NO_ERROR, 0, 0, 0};

std::size_t logical_processors() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors;  // worker_thread_count makes 0 into 1
}

[[noreturn]] void end_process_on_stop() {
  std::fflush(stdout);
  WSACleanup();
  ExitProcess(0);
}

}  // namespace

void WINAPI service_main(DWORD argc, LPWSTR* argv) noexcept {
  // Nothing may unwind into the service control manager: a runtime that
  // cannot be built (or a run that throws) just ends the service main.
  try {
    const std::vector<std::wstring> arguments(argv, argv + argc);  // kept, read by nothing
    auto workers = hub::WorkerContexts::start(hub::worker_thread_count(logical_processors()));
    if (!workers) return;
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
  SERVICE_STATUS status = RUNNING_STATUS;
  if (!SetServiceStatus(status_handle, &status)) co_return ServiceHostError::system_call(GetLastError());
  // Running is reported before the bind: a taken port shows as a service
  // that ends right after it started (the Control API exits the process).
  co_await hub::run_control_api(workers);
  co_return HostResult<void>();
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) noexcept {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // No stop-pending or stopped report, no orderly end of the Control
      // API: requests in flight get no reply, and a running core stays.
      end_process_on_stop();
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

}  // namespace windows_host
