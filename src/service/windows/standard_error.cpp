/*
 * Writes diagnostics through the C runtime's stderr, once both the Win32 handle and the runtime's
 * descriptor prove usable.
 */
#include "windows/standard_error.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace windows_host {

bool has_standard_error() {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  return _fileno(stderr) >= 0;
}

void write_standard_error(std::string_view text) {
  if (!has_standard_error()) return;
  // The mode stays binary for later writes to stderr too.
  _setmode(_fileno(stderr), _O_BINARY);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace windows_host
