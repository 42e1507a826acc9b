#include "windows/service_main.h"

#include <winsock2.h>

#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "api/blocking_pool.h"
#include "api/service_core_control.h"
#include "http/control_bind.h"
#include "http/listener.h"
#include "http/runtime_config.h"
#include "http/worker_contexts.h"
#include "windows/service_host.h"
#include "windows/standard_error.h"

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

// Runs the Control API on the workers from this thread, which waits for
// it: a failure comes back as its code, a Stop halts the workers and this
// wait with them.
DWORD serve_on(ServiceHost& host, hub::WorkerContexts& workers) {
  auto finished = asio::co_spawn(workers.first(), run_service(host, workers), asio::use_future);
  return finished.get();
}

}  // namespace

hub::ServiceParts& service_parts() {
  static hub::ServiceParts parts;
  return parts;
}

void WINAPI service_main(DWORD, LPWSTR*) noexcept {
  // The start parameters are ignored.
  ServiceHost& host = service_host();
  const auto failed = host.run(start_workers, [&host](hub::WorkerContexts& workers) { return serve_on(host, workers); });
  // After a failure nothing else runs: the STOPPED report is made, and the
  // process ends before the dispatcher could be waited on.
  if (failed) end_process(*failed);
}

asio::awaitable<DWORD> run_service(ServiceHost& host, hub::WorkerContexts& workers) {
  // Running is reported before the bind: a port that stays taken shows as a
  // service that stops with the bind's error soon after it started.
  auto listener = co_await hub::bind_control_listener();
  if (!listener) {
    write_standard_error(hub::bind_failure_message(hub::control_endpoint(), listener.error()) + "\n");
    co_return static_cast<DWORD>(listener.error().value());
  }
  host.publish_listener(listener->native_handle());
  co_await hub::serve_control_api(std::move(*listener), service_parts().control(),
                                  hub::pool_action_runner(hub::service_blocking_pool()), workers);
  host.withdraw_listener();
  co_return DWORD{ERROR_EXCEPTION_IN_SERVICE};
}

}  // namespace windows_host
