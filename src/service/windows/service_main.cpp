#include "windows/service_main.h"

#include <winsock2.h>

#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>

#include "api/blocking_pool.h"
#include "api/service_core_control.h"
#include "http/control_bind.h"
#include "http/listener.h"
#include "http/runtime_config.h"
#include "http/worker_contexts.h"
#include "windows/service_host.h"

namespace windows_host {

namespace {

namespace asio = boost::asio;

std::size_t logical_processors() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors;  // worker_thread_count makes 0 into 1
}

HostResult<std::unique_ptr<hub::WorkerContexts>> start_workers() {
  auto workers = hub::WorkerContexts::start(hub::worker_thread_count(logical_processors()));
  if (!workers) return ServiceHostError::system_call(static_cast<std::uint32_t>(workers.error().value()));
  return std::move(*workers);
}

// Runs the Control API on the workers; its end, however it comes, goes to
// the host as a failure's code.
void serve_on(hub::WorkerContexts& workers, const ServiceHost::ServeProgress& progress) {
  asio::co_spawn(workers.first(), run_service(progress, workers), [progress](std::exception_ptr failed, DWORD code) {
    progress.ended(failed ? DWORD{ERROR_EXCEPTION_IN_SERVICE} : code);
  });
}

}  // namespace

hub::ServiceParts& service_parts() {
  static hub::ServiceParts parts;
  return parts;
}

void WINAPI service_main(DWORD, LPWSTR*) noexcept {
  // The start parameters are ignored.
  const UINT code = service_host().run(start_workers, serve_on);
  // After a failure nothing else runs: the STOPPED report is made, and the
  // process ends before the dispatcher could be waited on.
  if (code != 0) end_process(code);
}

asio::awaitable<DWORD> run_service(ServiceHost::ServeProgress progress, hub::WorkerContexts& workers) {
  auto listener = co_await hub::bind_control_listener_with_events([&progress] { progress.retrying(); });
  if (!listener) co_return static_cast<DWORD>(listener.error().value());
  progress.bound(listener->native_handle());
  co_await hub::serve_control_api(std::move(*listener), service_parts().control(),
                                  hub::pool_action_runner(hub::service_blocking_pool()), workers);
  co_return DWORD{ERROR_EXCEPTION_IN_SERVICE};
}

}  // namespace windows_host
