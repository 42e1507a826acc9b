// The size of an open file, from GetFileSizeEx.
#include "os/win32_layer.h"

namespace hub::os {

Result<std::uint64_t> file_size(const Handle& file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(win32::native(file), &size)) return win32::last_error();
  return Result<std::uint64_t>(boost::system::in_place_value, static_cast<std::uint64_t>(size.QuadPart));
}

}  // namespace hub::os
