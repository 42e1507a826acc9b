// The two paths the system makes of the program file: the full path it is
// opened by and its final path.
#include "os/win32_layer.h"

#include <algorithm>

#include "os/windows_path_rules.h"

namespace hub::os::win32 {

namespace {

// The longest path the system handles, its terminator included.
constexpr std::size_t LONGEST_PATH = 32768;

Result<std::wstring> full_path_name(std::wstring_view path) {
  const std::wstring text(path);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return last_error();
    if (length >= full.size()) {
      full.resize(length);
      continue;
    }
    full.resize(length);
    return full;
  }
}

}  // namespace

Result<std::wstring> openable_full_path(std::wstring_view path) {
  return windows_path::openable_full_path(path, full_path_name);
}

Result<std::wstring> final_path(const Handle& file) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(native(file), path.data(), static_cast<DWORD>(path.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // Wine says ERROR_MORE_DATA instead of the length needed: then the
    // longest path there is, once.
    if (length == 0 && GetLastError() == ERROR_MORE_DATA && path.size() < LONGEST_PATH) {
      path.resize(LONGEST_PATH);
      continue;
    }
    if (length == 0) return last_error();
    // Too small a buffer: the length returned includes the terminator.
    if (length >= path.size()) {
      if (path.size() >= LONGEST_PATH) return OsError{ERROR_FILENAME_EXCED_RANGE};
      path.resize(std::min<std::size_t>(length, LONGEST_PATH));
      continue;
    }
    path.resize(length);
    return path;
  }
}

}  // namespace hub::os::win32
