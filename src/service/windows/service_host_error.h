// The error value of the Service host and the one conversion it needs to
// hand texts to Windows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace windows_host {

struct ServiceHostError {
  enum class Kind { InvalidArgument, SystemCall };

  static ServiceHostError invalid_argument(std::string description);
  static ServiceHostError system_call(std::uint32_t code);

  Kind kind = Kind::SystemCall;
  std::string description;  // InvalidArgument: which argument
  std::uint32_t code = 0;   // SystemCall: GetLastError() right after the call
};

template <class T>
using HostResult = boost::system::result<T, ServiceHostError>;

// "InvalidArgument: service name", or for a failed call
// "SystemCall: <system message> (os error <code>)".
std::string diagnostic(const ServiceHostError& error);

// UTF-8 to a NUL-terminated UTF-16 string for a Windows call. A NUL inside
// `text` would silently cut it short there, so it fails with
// InvalidArgument(argument); malformed UTF-8 fails as a SystemCall.
HostResult<std::wstring> to_utf16(std::string_view text, std::string_view argument);

}  // namespace windows_host
