// The end of a core's process on Windows: its id, a handle to watch it by,
// and its exit code once it has ended.
#include "os/win32_layer.h"

namespace hub::os {

ProcessEnd forced_end() { return ProcessEnd{1, false}; }

std::int64_t process_id(const CoreHandles& core) { return GetProcessId(win32::native(core.process)); }

Result<Handle> watch_handle(const CoreHandles& core) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), win32::native(core.process), GetCurrentProcess(), &copy,
                       SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0))
    return win32::last_error();
  return win32::own(copy);
}

std::optional<ProcessEnd> process_end_if_ended(const Handle& process) {
  if (WaitForSingleObject(win32::native(process), 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(win32::native(process), &code)) return std::nullopt;
  return ProcessEnd{static_cast<std::int64_t>(code), false};
}

}  // namespace hub::os
