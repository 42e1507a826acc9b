#include "windows/service_host_error.h"

#include <windows.h>

#include <climits>

#include "os/os.h"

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
  return "SystemCall: " + hub::os::describe_os_error(error.code);
}

HostResult<std::wstring> to_utf16(std::string_view text, std::string_view argument) {
  if (text.find('\0') != std::string_view::npos) return ServiceHostError::invalid_argument(std::string(argument));
  if (text.empty()) return std::wstring();
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return ServiceHostError::system_call(ERROR_INVALID_PARAMETER);
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length == 0) return ServiceHostError::system_call(GetLastError());
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length) == 0)
    return ServiceHostError::system_call(GetLastError());
  return wide;
}

}  // namespace windows_host
