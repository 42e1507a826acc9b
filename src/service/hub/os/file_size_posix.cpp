// The size of an open file, from fstat.
#include <sys/stat.h>

#include <cerrno>

#include "os/os.h"

namespace hub::os {

Result<std::uint64_t> file_size(const Handle& file) {
  struct stat status {};
  if (::fstat(static_cast<int>(file.get()), &status) != 0) return OsError{static_cast<std::uint32_t>(errno)};
  return Result<std::uint64_t>(boost::system::in_place_value, static_cast<std::uint64_t>(status.st_size));
}

}  // namespace hub::os
