#include "windows/service_stop.h"

#include <winsock2.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace windows_host {

namespace {

std::atomic<SERVICE_STATUS_HANDLE> status_handle{nullptr};
std::atomic<UINT> exit_code{0};
std::once_flag stopped_once;

std::atomic<DWORD> dispatcher_thread{0};
// Set when a Stop handler begins on a thread other than the dispatcher's,
// cleared again when it returns.
std::atomic<bool> answer_elsewhere{false};
std::atomic<bool> answer_pending{false};

// Time for the thread that called the handler to write its answer, which
// it does right after the handler returns. Kept short: an installer that
// stopped the service goes on to replace or remove its file, which the
// process holds until it has ended.
constexpr DWORD ANSWER_PASSING_MS = 5;
constexpr DWORD HANDLER_RETURN_LIMIT_MS = 1000;

}  // namespace

void keep_status_handle(SERVICE_STATUS_HANDLE handle) { status_handle.store(handle); }

void report_stopped(DWORD win32_exit_code, UINT process_exit_code) {
  std::call_once(stopped_once, [&] {
    exit_code.store(process_exit_code);
    const SERVICE_STATUS_HANDLE handle = status_handle.load();
    if (handle == nullptr) return;
    SERVICE_STATUS stopped{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, win32_exit_code, 0, 0, 0};
    // A refused report leaves nothing to do: the process ends either way.
    SetServiceStatus(handle, &stopped);
  });
}

UINT stopped_exit_code() { return exit_code.load(); }

void note_dispatcher_thread() { dispatcher_thread.store(GetCurrentThreadId()); }

StopAnswer::StopAnswer() {
  if (GetCurrentThreadId() == dispatcher_thread.load()) return;
  answer_pending.store(true);
  answer_elsewhere.store(true);
}

StopAnswer::~StopAnswer() { answer_pending.store(false); }

void wait_for_stop_answer() {
  if (!answer_elsewhere.load()) return;
  for (DWORD waited = 0; answer_pending.load() && waited < HANDLER_RETURN_LIMIT_MS; ++waited) Sleep(1);
  Sleep(ANSWER_PASSING_MS);
}

void end_process(UINT code) {
  std::fflush(stdout);
  WSACleanup();
  ExitProcess(code);
}

}  // namespace windows_host
