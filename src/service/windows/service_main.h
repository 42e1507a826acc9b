// The service's main function and its run operation.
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
// service host's start (handler first, then the workers, then Running) and
// blocks on run_service. A failure ends the process with exit code 1 after
// its STOPPED report. Start parameters are ignored.
void WINAPI service_main(DWORD argc, LPWSTR* argv) noexcept;

// Binds the Control API's listener and serves it on `workers` for the rest
// of the process's life. Yields only on a failure, with its Win32 code:
// the bind's error when the port stays taken (its message goes to standard
// error first).
boost::asio::awaitable<DWORD> run_service(ServiceHost& host, hub::WorkerContexts& workers);

}  // namespace windows_host
