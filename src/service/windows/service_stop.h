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

// The Stop control's answer reaches its caller only after the handler has
// returned, written by the thread that called the handler. On Windows that
// is the thread running the dispatcher, which therefore returns only once
// the answer is out. Wine calls the handler on a thread of its own and lets
// the dispatcher return as soon as SERVICE_STOPPED is reported; ending the
// process at once can then cut the answer off (the caller of ControlService
// sees a broken pipe). So the dispatcher's thread notes itself, the Stop
// handler marks its span with a StopAnswer, and the end of the process waits
// for an answer that is still on its way from another thread.
void note_dispatcher_thread();

class StopAnswer {
 public:
  StopAnswer();
  ~StopAnswer();  // the handler returns right after
  StopAnswer(const StopAnswer&) = delete;
  StopAnswer& operator=(const StopAnswer&) = delete;
};

// Returns at once unless a Stop handler runs or ran on a thread other than
// the dispatcher's: then it waits for that handler to return (at most a
// second) and gives its thread a moment to pass the answer on.
void wait_for_stop_answer();

// Flushes standard output, releases the socket library and ends every
// thread of the process with `code`.
[[noreturn]] void end_process(UINT code);

}  // namespace windows_host
