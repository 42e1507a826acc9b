#include "windows/service_main.h"

#include <winsock2.h>

#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/control_api.h"
#include "api/runtime_config.h"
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

// The io_context and the worker threads that run it. The work guard keeps
// the workers in run() until the runtime ends, also while nothing has been
// spawned yet. Ending it stops the context (tasks still spawned on it are
// dropped) and joins the threads.
class Runtime {
 public:
  explicit Runtime(std::size_t workers) : context_(static_cast<int>(workers)) {
    try {
      for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { context_.run(); });
    } catch (...) {
      end();  // the threads already started must not outlive a failed build
      throw;
    }
  }
  ~Runtime() { end(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }

 private:
  void end() {
    context_.stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> busy_{context_.get_executor()};
  std::vector<std::thread> threads_;
};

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
    Runtime runtime(hub::worker_thread_count(logical_processors()));
    auto finished = asio::co_spawn(runtime.context(), run_service(), asio::use_future);
    (void)finished.get();  // the result is discarded
  } catch (...) {
  }
}

asio::awaitable<HostResult<void>> run_service() {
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
  co_await hub::run_control_api();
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
