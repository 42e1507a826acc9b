// How the service ends, in the order Windows expects: the SERVICE_STOPPED
// report, made once, and then the end of the process with ExitProcess, so
// that no static destructor runs while workers, blocking threads and log
// readers still run.
#pragma once

#include <windows.h>

namespace windows_host {

// The status handle that the STOPPED report goes through; kept from the
// registration until the process ends.
void keep_status_handle(SERVICE_STATUS_HANDLE handle);

// Reports SERVICE_STOPPED (no controls accepted, check point and wait hint
// 0) with `win32_exit_code`, and records `process_exit_code` for the end of
// the process first. Only the first call reports and records: a second
// STOPPED report can crash the process. Without a kept handle nothing is
// reported, but the code is still recorded.
void report_stopped(DWORD win32_exit_code, UINT process_exit_code);

// The process exit code recorded by the STOPPED report; 0 before it.
UINT stopped_exit_code();

// Flushes standard output, releases the socket library and ends every
// thread of the process with `code`.
[[noreturn]] void end_process(UINT code);

}  // namespace windows_host
