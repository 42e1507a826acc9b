// The operating-system layer on Windows: HANDLEs, CreateFileW on the program,
// CreateProcessW of the verified file with an explicit list of inherited
// handles. The only hub file that includes windows.h; UTF-8 becomes UTF-16
// at each call.
#include "os/os.h"

#include <windows.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "supervision/command_line.h"

namespace hub::os {

namespace {

HANDLE native(const Handle& handle) { return reinterpret_cast<HANDLE>(handle.get()); }
Handle own(HANDLE value) { return Handle(reinterpret_cast<NativeHandle>(value)); }

bool usable(HANDLE value) { return value != nullptr && value != INVALID_HANDLE_VALUE; }

OsError last_error() { return OsError{GetLastError()}; }

// UTF-8 to UTF-16. Invalid UTF-8 fails (ERROR_NO_UNICODE_TRANSLATION) rather
// than being replaced with U+FFFD, so two different names can never meet.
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

bool is_slash(char c) { return c == '\\' || c == '/'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Two leading separators, in any mix, make a UNC share (\\server\share,
// //server) or a device path (\\.\pipe\x, \\?\GLOBALROOT\...). Opening one
// could reach the network or a device, so it is refused before CreateFileW.
// The one local exception is the long form of a drive path, \\?\X:\...
bool names_network_or_device(std::string_view path) {
  if (path.size() < 2 || !is_slash(path[0]) || !is_slash(path[1])) return false;
  const bool long_drive_path = path.size() >= 7 && path.substr(0, 4) == "\\\\?\\" &&
                               is_ascii_letter(path[4]) && path[5] == ':' && path[6] == '\\';
  return !long_drive_path;
}

// The path the open file has now, with links resolved. Running this rather
// than the request's path means a link re-pointed after hashing changes
// nothing. Wine answers in the \\?\Z:\... form, which CreateProcessW takes.
Result<std::wstring> final_path(const Handle& file) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(native(file), path.data(),
                                                   static_cast<DWORD>(path.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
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

// An inheritable copy of one of the service's standard handles, or an empty
// handle when the service has none (a service normally has none).
Result<Handle> inheritable_standard_handle(DWORD which) {
  HANDLE current = GetStdHandle(which);
  if (!usable(current)) return Handle();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), current, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return last_error();
  return own(copy);
}

// PROC_THREAD_ATTRIBUTE_HANDLE_LIST: with it, bInheritHandles TRUE hands the
// core only the listed handles, not every inheritable handle the service
// happens to hold (sockets of the runtime, another core's pipe).
class HandleListAttribute {
 public:
  // `handles` must outlive the attribute list, which points into it.
  static Result<std::unique_ptr<HandleListAttribute>> create(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto attribute = std::unique_ptr<HandleListAttribute>(new HandleListAttribute(size));
    auto list = attribute->list();
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return last_error();
    attribute->initialized_ = true;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr))
      return last_error();
    return attribute;
  }
  ~HandleListAttribute() {
    if (initialized_) DeleteProcThreadAttributeList(list());
  }
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  explicit HandleListAttribute(SIZE_T size) : storage_(size) {}
  std::vector<std::byte> storage_;
  bool initialized_ = false;
};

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
bool HandleTraits::is_valid(NativeHandle value) { return usable(reinterpret_cast<HANDLE>(value)); }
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
  std::string text = to_utf8(message);
  if (text.empty()) text = "Unknown system error";
  return text + suffix;
}

Result<Handle> open_program_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return OsError{ERROR_INVALID_NAME};
  if (names_network_or_device(path)) return OsError{ERROR_BAD_PATHNAME};
  auto wide = to_wide(path);
  if (!wide) return wide.error();
  // Read sharing only: while the service holds the file, from hashing to
  // process creation, nobody can write, replace or delete it. Without
  // FILE_FLAG_BACKUP_SEMANTICS a directory fails to open, as it should.
  HANDLE file = CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_error();
  return own(file);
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

Result<CoreHandles, std::string> launch_core(const Handle& program, std::string_view path,
                                             std::string_view arg) {
  if (arg.find('\0') != std::string_view::npos || path.find('\0') != std::string_view::npos)
    return std::string("nul byte found in provided data");

  // CreateProcessW may write into the command line, so it gets its own
  // buffer, terminated.
  auto command_line = to_wide(windows_command_line(path, arg));
  if (!command_line) return describe_os_error(command_line.error().code);
  std::vector<WCHAR> command_buffer(command_line->begin(), command_line->end());
  command_buffer.push_back(L'\0');

  auto application = final_path(program);
  if (!application) return describe_os_error(application.error().code);

  // The core's standard error: the write end inheritable, the read end,
  // which the service keeps, not.
  HANDLE raw_read = nullptr, raw_write = nullptr;
  if (!CreatePipe(&raw_read, &raw_write, nullptr, 0)) return describe_os_error(GetLastError());
  Handle stderr_read = own(raw_read);
  Handle stderr_write = own(raw_write);
  if (!SetHandleInformation(raw_write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
    return describe_os_error(GetLastError());

  auto stdin_copy = inheritable_standard_handle(STD_INPUT_HANDLE);
  if (!stdin_copy) return describe_os_error(stdin_copy.error().code);
  auto stdout_copy = inheritable_standard_handle(STD_OUTPUT_HANDLE);
  if (!stdout_copy) return describe_os_error(stdout_copy.error().code);

  // Exactly the handles the core receives, each once.
  std::vector<HANDLE> inherited;
  for (const Handle* handle : {&*stdin_copy, &*stdout_copy, &stderr_write})
    if (handle->valid()) inherited.push_back(native(*handle));

  auto attribute = HandleListAttribute::create(inherited);
  if (!attribute) return describe_os_error(attribute.error().code);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = native(*stdin_copy);
  startup.StartupInfo.hStdOutput = native(*stdout_copy);
  startup.StartupInfo.hStdError = native(stderr_write);
  startup.lpAttributeList = (*attribute)->list();

  PROCESS_INFORMATION created{};
  const BOOL ok = CreateProcessW(application->c_str(), command_buffer.data(), nullptr, nullptr, TRUE,
                                 EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                                 nullptr, &startup.StartupInfo, &created);
  const DWORD error = ok ? ERROR_SUCCESS : GetLastError();

  // The service's copies go now, whatever happened: once the core and its
  // descendants have closed the write end, the reader sees the end of data.
  stderr_write.reset();
  stdin_copy->reset();
  stdout_copy->reset();

  if (!ok) return describe_os_error(error);
  return CoreHandles{own(created.hProcess), own(created.hThread), std::move(stderr_read)};
}

void terminate_and_wait(const Handle& process) {
  // Fails with ERROR_ACCESS_DENIED once the process has ended: nothing to do.
  TerminateProcess(native(process), 1);
  WaitForSingleObject(native(process), INFINITE);
  DWORD exit_code = 0;
  GetExitCodeProcess(native(process), &exit_code);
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

}  // namespace hub::os
