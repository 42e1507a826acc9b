// Process entry of the Windows service: hands the process to the service
// control manager. There is no console mode and no option; the command line
// is not read.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "host.h"
#include "windows/service_host_error.h"
#include "windows/service_main.h"
#include "windows/service_name.h"

namespace windows_host {

namespace {

// Blocks for the life of the service; control_handler runs on this thread.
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
  if (dispatched) return 0;
  // Started from a console this is 1063. The line ends in a single LF (no
  // text-mode CR). With no console attached the write fails unnoticed; the
  // exit code still says it.
  const std::string line = "Error: " + windows_host::diagnostic(dispatched.error()) + "\n";
  _setmode(_fileno(stderr), _O_BINARY);
  std::fputs(line.c_str(), stderr);
  return 1;
}
