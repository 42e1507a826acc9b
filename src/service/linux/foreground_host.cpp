// The Linux build's host: runs the Control API in the foreground on the
// worker threads. SIGTERM and SIGINT end the process at once with
// exit code 0, as the Stop control ends the Windows service.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "http/listener.h"
#include "http/runtime_config.h"
#include "http/worker_contexts.h"
#include "host.h"
#include "linux/readiness.h"

namespace {

namespace asio = boost::asio;

// Waits for the end signals on a thread of its own, so that the exit runs
// outside any signal handler.
void end_on_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int received = 0;
    sigwait(&signals, &received);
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

}  // namespace

int run_host() {
  // Blocked before any other thread exists, so that every thread inherits it.
  end_on_signals();
  signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

  auto workers = hub::WorkerContexts::start(hub::worker_thread_count(std::thread::hardware_concurrency()));
  if (!workers) {
    std::fprintf(stderr, "error starting the worker threads: %s\n", workers.error().message().c_str());
    return 1;
  }

  // Ready is reported before the bind, as Running is on Windows.
  linux_host::report_ready();

  auto served = asio::co_spawn((*workers)->first(), hub::run_control_api(**workers), asio::use_future);
  served.wait();
  // The Control API ends only when an accepted connection's address cannot
  // be read; without it the process has nothing left to do. The workers
  // stop and are joined as they go.
  return 1;
}
