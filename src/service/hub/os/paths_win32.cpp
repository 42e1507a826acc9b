// UTF-8 and UTF-16 at the system's edge, and the two paths the system makes
// of the program file: the full path it is opened by and its final path.
#include "os/win32_layer.h"

#include <limits>

#include "os/windows_path_rules.h"

namespace hub::os::win32 {

Result<std::wstring> to_wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return OsError{ERROR_INVALID_PARAMETER};
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length == 0) return last_error();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length) == 0)
    return last_error();
  return wide;
}

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

namespace {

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
    const DWORD length = GetFinalPathNameByHandleW(native(file), path.data(),
                                                   static_cast<DWORD>(path.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // Wine says ERROR_MORE_DATA instead of the length needed.
    if (length == 0 && GetLastError() == ERROR_MORE_DATA && path.size() < 32768) {
      path.resize(path.size() * 4);
      continue;
    }
    if (length == 0) return last_error();
    // Too small a buffer: the length returned includes the terminator.
    if (length >= path.size()) {
      path.resize(length);
      continue;
    }
    path.resize(length);
    return path;
  }
}

Result<std::wstring> located_path(const Handle& file, std::string_view requested) {
  auto located = final_path(file);
  if (located || located.error().code != ERROR_MORE_DATA) return located;
  auto wide = to_wide(requested);
  if (!wide) return wide.error();
  return openable_full_path(*wide);
}

}  // namespace hub::os::win32
