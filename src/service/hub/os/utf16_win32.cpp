/*
 * Converts text between UTF-8 and UTF-16 with two system calls each way: the first measures the
 * result, the second fills a string of just that size. Text with no exact counterpart is turned
 * down: to_wide returns the system's error code, while to_utf8 returns an empty string, which its
 * callers cannot tell from the result for empty input.
 */
#include "os/utf16_win32.h"

#include <windows.h>

#include <limits>

namespace hub::os::win32 {

Result<std::wstring> to_wide(std::string_view text) {
  // The system call fails on a length of zero, so empty text is answered here, as a success.
  if (text.empty()) return std::wstring();
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return OsError{ERROR_INVALID_PARAMETER};
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length == 0) return OsError{GetLastError()};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length) == 0)
    return OsError{GetLastError()};
  return wide;
}

std::string to_utf8(std::wstring_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  const int size = static_cast<int>(text.size());
  const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, out.data(), length, nullptr, nullptr) <= 0)
    return {};
  return out;
}

}  // namespace hub::os::win32
