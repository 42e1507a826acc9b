// The Linux build's host: runs the Control API in the foreground on the
// worker threads. SIGTERM and SIGINT end the running core (with everything
// it started) and then the process, with exit code 0, as the Stop control
// ends the Windows service.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "api/blocking_pool.h"
#include "api/service_core_control.h"
#include "http/control_bind.h"
#include "http/listener.h"
#include "http/runtime_config.h"
#include "http/worker_contexts.h"
#include "host.h"
#include "linux/readiness.h"

namespace {

namespace asio = boost::asio;

// Waits for the end signals on a thread of its own, so that the core's end
// and the exit run outside any signal handler. Requests in flight get no
// reply. The thread shares the service's parts, which it may outlive.
void end_on_signals(std::shared_ptr<hub::ServiceParts> service) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, service = std::move(service)] {
    int received = 0;
    sigwait(&signals, &received);
    service->end_core_at_service_end();
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();
}

// Every connection is a descriptor; the usual soft limit of 1024 would stop
// accepting long before the hard limit does.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);  // a refusal leaves the old limit
}

// Binds CONTROL_ADDR and serves the Control API on the workers. Returns
// only when the bind failed (after its retries, its message on standard
// error) or, against expectation, the accept loop ended.
asio::awaitable<void> run_control_api(hub::ServiceParts& service, hub::WorkerContexts& workers) {
  auto listener = co_await hub::bind_control_listener();
  if (!listener) {
    const std::string message = hub::bind_failure_message(hub::control_endpoint(), listener.error()) + "\n";
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
    co_return;
  }
  co_await hub::serve_control_api(std::move(*listener), service.control(),
                                  hub::pool_action_runner(hub::service_blocking_pool()), workers);
}

}  // namespace

int run_host() {
  // Made before any thread: the parts start none.
  const auto service = std::make_shared<hub::ServiceParts>();
  // Blocked before any other thread exists, so that every thread inherits it.
  end_on_signals(service);
  signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

  auto workers = hub::WorkerContexts::start(hub::worker_thread_count(std::thread::hardware_concurrency()));
  if (!workers) {
    std::fprintf(stderr, "error starting the worker threads: %s\n", workers.error().message().c_str());
    return 1;
  }

  // Ready is reported before the bind, as Running is on Windows.
  linux_host::report_ready();

  auto served = asio::co_spawn((*workers)->first(), run_control_api(*service, **workers), asio::use_future);
  served.wait();
  // Nothing is left to serve: the core ends with the service.
  service->end_core_at_service_end();
  return 1;
}
