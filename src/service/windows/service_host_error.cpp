/*
 * Builds the two kinds of error value, renders them as text, and converts UTF-8 to UTF-16 with
 * failures given in that same form.
 */
#include "windows/service_host_error.h"

#include <windows.h>

#include "os/os.h"
#include "os/utf16_win32.h"

namespace windows_host {

ServiceHostError ServiceHostError::invalid_argument(std::string description) {
  ServiceHostError error;
  error.kind = Kind::InvalidArgument;
  error.description = std::move(description);
  return error;
}

ServiceHostError ServiceHostError::system_call(std::uint32_t code) {
  ServiceHostError error;
  error.kind = Kind::SystemCall;
  error.code = code;
  return error;
}

std::string diagnostic(const ServiceHostError& error) {
  switch (error.kind) {
    case ServiceHostError::Kind::InvalidArgument:
      return "InvalidArgument: " + error.description;
    case ServiceHostError::Kind::SystemCall:
      return "SystemCall: " + hub::os::describe_os_error(error.code);
  }
  // Reached only if kind holds none of the enumerators; without a default case, compilers can warn
  // when a new kind is not handled above.
  return "SystemCall: " + hub::os::describe_os_error(error.code);
}

HostResult<std::wstring> to_utf16(std::string_view text, std::string_view argument) {
  // Checked first, since std::wstring would carry an embedded NUL along without complaint.
  if (text.find('\0') != std::string_view::npos) return ServiceHostError::invalid_argument(std::string(argument));
  auto wide = hub::os::win32::to_wide(text);
  if (!wide) return ServiceHostError::system_call(wide.error().code);
  return std::move(*wide);
}

}  // namespace windows_host
