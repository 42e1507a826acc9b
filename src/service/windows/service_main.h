// The service's main function, its run operation and its control handler.
#pragma once

#include <windows.h>

#include <boost/asio/awaitable.hpp>

#include "http/worker_contexts.h"
#include "windows/service_host_error.h"

namespace windows_host {

// Called by the service control manager on a thread of its own: starts the
// worker threads and blocks on run_service. Start parameters are ignored.
void WINAPI service_main(DWORD argc, LPWSTR* argv) noexcept;

// Registers control_handler, reports Running once, then binds the Control
// API's listener and serves it on `workers` for the rest of the process's
// life. A bind that keeps failing reports SERVICE_STOPPED with its error and
// ends the process with exit code 1.
boost::asio::awaitable<HostResult<void>> run_service(hub::WorkerContexts& workers);

// Stop halts the runtime, closes the listener, reports SERVICE_STOPPED once
// and answers NO_ERROR; the process then ends with exit code 0 in main.
// Interrogate answers NO_ERROR; every other control
// ERROR_CALL_NOT_IMPLEMENTED. Stop is the only control that reports a status.
DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) noexcept;

}  // namespace windows_host
