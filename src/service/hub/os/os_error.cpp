// The portable part of the operating-system layer: its error values and
// the refusal of texts no system call can carry.
#include <stdexcept>

#include "os/os.h"

namespace hub::os {

std::optional<LaunchError> refuse_nul_bytes(std::string_view path, std::string_view arg) {
  if (arg.find('\0') == std::string_view::npos && path.find('\0') == std::string_view::npos) return std::nullopt;
  return LaunchError{LaunchError::Kind::nul_byte, RefusalKind::path_form, OsError{}};
}

void throw_exception_from_error(const OsError& error, const boost::source_location&) {
  throw std::runtime_error(describe_os_error(error.code));
}

}  // namespace hub::os
