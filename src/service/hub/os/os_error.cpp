// The portable part of the error values of the operating-system layer.
#include <stdexcept>

#include "os/os.h"

namespace hub::os {

void throw_exception_from_error(const OsError& error, const boost::source_location&) {
  throw std::runtime_error(describe_os_error(error.code));
}

}  // namespace hub::os
