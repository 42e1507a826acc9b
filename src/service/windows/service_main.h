// The service's main function and its serving operation.
#pragma once

#include <windows.h>

#include <boost/asio/awaitable.hpp>

#include "api/service_core_control.h"
#include "http/worker_contexts.h"
#include "windows/service_host.h"

namespace windows_host {

// The core-side parts of the service process (slot, log buffer, control),
// made at first use and kept until the process ends.
hub::ServiceParts& service_parts();

// Called by the service control manager on a thread of its own: runs the
// service host's life on it (handler, START_PENDING, workers, the bind,
// RUNNING, then the wait for a Stop or a failure). A failure ends the
// process with exit code 1 after its STOPPED report; after a Stop it
// returns, and the dispatcher with it. Start parameters are ignored.
void WINAPI service_main(DWORD argc, LPWSTR* argv) noexcept;

// Binds the Control API's listener, telling `progress` of each retry and
// of the bind, and serves it on `workers`. Yields only on a failure, with
// its Win32 code: the bind's error when the port stays taken (its event
// written first).
boost::asio::awaitable<DWORD> run_service(ServiceHost::ServeProgress progress, hub::WorkerContexts& workers);

}  // namespace windows_host
