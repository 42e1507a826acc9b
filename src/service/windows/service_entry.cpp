// Process entry of the Windows service: hands the process to the service
// control manager. There is no console mode and no option; the command line
// is not read.
#include <windows.h>

#include <string>

#include "host.h"
#include "windows/service_host_error.h"
#include "windows/service_main.h"
#include "windows/service_name.h"
#include "windows/service_host.h"
#include "windows/standard_error.h"

namespace windows_host {

namespace {

// Blocks for the life of the service; the control handler
// (ServiceHost::handle_control) runs on this thread on Windows (on one of
// its own under Wine).
HostResult<void> dispatch() {
  auto name = to_utf16(SERVICE_NAME, "service name");
  if (!name) return name.error();
  SERVICE_TABLE_ENTRYW table[] = {{name->data(), service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return ServiceHostError::system_call(GetLastError());
  return {};
}

}  // namespace

}  // namespace windows_host

int run_host() {
  const auto dispatched = windows_host::dispatch();
  // The dispatcher returns once the service has reported SERVICE_STOPPED.
  // Blocking threads and log readers may still run, so the process ends
  // here, before any static destructor could run under them.
  if (dispatched) windows_host::end_process(windows_host::service_host().exit_code());
  // Started from a console this is 1063. The line ends in a single LF (no
  // text-mode CR). Without a standard error the line is skipped; the exit
  // code still says it.
  windows_host::write_standard_error("Error: " + windows_host::diagnostic(dispatched.error()) + "\n");
  return 1;
}
