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

void end_process(UINT code) {
  std::fflush(stdout);
  WSACleanup();
  ExitProcess(code);
}

}  // namespace windows_host
