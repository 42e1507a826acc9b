// The operating-system layer on Windows: HANDLEs, system messages, CreateFileW
// on the program, reads, threads and the heap. The security-descriptor
// checks are in file_security_win32.cpp, the launch of the core in
// launch_win32.cpp, the path text rules in windows_path_rules.cpp. Only the
// *_win32.cpp files include windows.h; UTF-8 becomes UTF-16 at each call.
#include "os/win32_layer.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "os/windows_path_rules.h"

namespace hub::os {

namespace {

using win32::last_error;
using win32::native;
using win32::own;

DWORD WINAPI run_thread_body(LPVOID raw) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  // Nothing may unwind out of a thread procedure; the thread just ends.
  try {
    (*body)();
  } catch (...) {
    return 1;
  }
  return 0;
}

}  // namespace

NativeHandle HandleTraits::empty() { return 0; }
bool HandleTraits::is_valid(NativeHandle value) { return win32::usable(reinterpret_cast<HANDLE>(value)); }
void HandleTraits::close(NativeHandle value) { CloseHandle(reinterpret_cast<HANDLE>(value)); }

std::string describe_os_error(std::uint32_t code) {
  const std::string suffix = " (os error " + std::to_string(code) + ")";
  LPWSTR buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::unique_ptr<WCHAR, decltype(&LocalFree)> owned(buffer, &LocalFree);
  std::wstring_view message(buffer, buffer ? length : 0);
  // System messages end in "\r\n" (some in ".  \r\n").
  while (!message.empty() && (message.back() == L' ' || message.back() == L'\t' ||
                              message.back() == L'\r' || message.back() == L'\n'))
    message.remove_suffix(1);
  std::string text = win32::to_utf8(message);
  if (text.empty()) text = "Unknown system error";
  return text + suffix;
}

Result<Handle, ProgramRefusal> open_program_file(std::string_view path) {
  auto wide = win32::to_wide(path);
  if (!wide) return ProgramRefusal{RefusalKind::path_form, wide.error().code};
  auto full = win32::openable_full_path(*wide);
  if (!full) return ProgramRefusal{RefusalKind::path_form, full.error().code};
  // Read sharing only: while the service holds the file, from hashing to
  // process creation, nobody can write, replace or delete it. Without
  // FILE_FLAG_BACKUP_SEMANTICS a directory fails to open, as it should.
  // Identification only: should a named pipe ever be reached, its server
  // cannot act as the service's account.
  HANDLE file = CreateFileW(full->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return ProgramRefusal{RefusalKind::unreadable, GetLastError()};
  Handle owned = own(file);
  if (GetFileType(file) != FILE_TYPE_DISK) return ProgramRefusal{RefusalKind::not_regular_file, ERROR_BAD_PATHNAME};
  // The path the core will be created from must be a local drive path too.
  // (Wine cannot name a path longer than MAX_PATH: it then runs the full
  // path that was opened, checked above.)
  auto final = win32::final_path(owned);
  if (!final && final.error().code != ERROR_MORE_DATA) return ProgramRefusal{RefusalKind::unreadable, final.error().code};
  if (final && !windows_path::is_long_drive_path(*final) && !windows_path::is_drive_path(*final))
    return ProgramRefusal{RefusalKind::path_form, ERROR_BAD_PATHNAME};
  return owned;
}

Result<std::size_t> read_some(const Handle& handle, std::span<std::byte> out) {
  const DWORD want = static_cast<DWORD>(
      std::min<std::size_t>(out.size(), std::numeric_limits<DWORD>::max()));
  DWORD got = 0;
  if (!ReadFile(native(handle), out.data(), want, &got, nullptr)) {
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA)
      return Result<std::size_t>(boost::system::in_place_value, std::size_t{0});
    return OsError{error};
  }
  return Result<std::size_t>(boost::system::in_place_value, static_cast<std::size_t>(got));
}

Result<void> start_detached_thread(std::function<void()> body) {
  auto task = std::make_unique<std::function<void()>>(std::move(body));
  HANDLE thread = CreateThread(nullptr, 0, run_thread_body, task.get(), 0, nullptr);
  if (thread == nullptr) return last_error();
  // The thread owns the task now; its handle is not needed by anyone.
  (void)task.release();
  CloseHandle(thread);
  return {};
}

void release_free_heap() { HeapCompact(GetProcessHeap(), 0); }

// The process heap decommits on its own terms; nothing to set.
void keep_freed_heap_until_idle() {}

std::optional<std::size_t> open_descriptor_limit() { return std::nullopt; }

}  // namespace hub::os
