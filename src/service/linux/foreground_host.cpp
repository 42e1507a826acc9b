// The Linux build's host: runs the Control API in the foreground on the
// worker threads. SIGTERM and SIGINT end the running core (with everything
// it started) and then the process, with exit code 0, as the Stop control
// ends the Windows service.
#include <signal.h>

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
#include "os/os.h"
#include "supervision/process_slot.h"

namespace {

namespace asio = boost::asio;

// Waits for the end signals on a thread of its own, so that the core's end
// and the exit run outside any signal handler. Requests in flight get no
// reply.
void end_on_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int received = 0;
    sigwait(&signals, &received);
    hub::end_core_at_service_end();
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();
}

}  // namespace

int run_host() {
  // Blocked before any other thread exists, so that every thread inherits it.
  end_on_signals();
  signal(SIGPIPE, SIG_IGN);
  // Every connection is a descriptor; the usual soft limit of 1024 would
  // stop accepting long before the hard limit does. The core gets the
  // service's starting limits back.
  hub::os::raise_descriptor_limit();

  auto workers = hub::WorkerContexts::start(hub::worker_thread_count(std::thread::hardware_concurrency()));
  if (!workers) {
    std::fprintf(stderr, "error starting the worker threads: %s\n", workers.error().message().c_str());
    return 1;
  }

  // Ready is reported before the bind, as Running is on Windows.
  linux_host::report_ready();

  auto served = asio::co_spawn((*workers)->first(), hub::run_control_api(**workers), asio::use_future);
  served.wait();
  // The Control API does not end while the process runs; if it fails all
  // the same, nothing is left to serve: the core ends with the service.
  hub::end_core_at_service_end();
  return 1;
}
