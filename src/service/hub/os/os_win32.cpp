// The operating-system layer on Windows: HANDLEs, CreateFileW on the program,
// CreateProcessW of the verified file with an explicit list of inherited
// handles. The only hub file that includes windows.h; UTF-8 becomes UTF-16
// at each call.
#include "os/os.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <array>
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

bool is_slash(wchar_t c) { return c == L'\\' || c == L'/'; }
bool is_ascii_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }
wchar_t ascii_lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// X:\... and nothing else.
bool is_drive_path(std::wstring_view path) {
  return path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == L':' && path[2] == L'\\';
}

// The long form of a drive path, \\?\X:\...
bool is_long_drive_path(std::wstring_view path) {
  return path.size() >= 7 && path.substr(0, 4) == L"\\\\?\\" && is_drive_path(path.substr(4));
}

// Text that the system hands to a device or the network before any full
// path is made of it: two leading separators (\\server, \\.\, \\?\UNC,
// \\?\GLOBALROOT, \\?\Volume{...}) other than the long form of a drive
// path, and the NT object namespace \??\ in any mix of separators.
bool names_network_or_device(std::wstring_view path) {
  if (path.size() >= 4 && is_slash(path[0]) && path[1] == L'?' && path[2] == L'?' && is_slash(path[3]))
    return true;
  if (path.size() < 2 || !is_slash(path[0]) || !is_slash(path[1])) return false;
  return !is_long_drive_path(path);
}

// Whether the last component is a reserved device name by the older rule
// (a superset of the newer one, which treats only the bare name as one):
// CON, PRN, AUX, NUL, COM0-9, LPT0-9 (also with the digits ¹ ² ³), CONIN$,
// CONOUT$, in any case, with or without an extension, a stream name and
// trailing dots or spaces.
bool names_reserved_device(std::wstring_view path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  std::wstring_view name = slash == std::wstring_view::npos ? path : path.substr(slash + 1);
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == L':') name.remove_prefix(2);
  name = name.substr(0, name.find_first_of(L".:"));
  while (!name.empty() && name.back() == L' ') name.remove_suffix(1);
  std::wstring lower;
  for (wchar_t c : name) lower.push_back(ascii_lower(c));
  for (const wchar_t* reserved : {L"con", L"prn", L"aux", L"nul", L"conin$", L"conout$"})
    if (lower == reserved) return true;
  if (lower.size() != 4 || (lower.substr(0, 3) != L"com" && lower.substr(0, 3) != L"lpt")) return false;
  const wchar_t digit = lower[3];
  return (digit >= L'0' && digit <= L'9') || digit == L'\u00b9' || digit == L'\u00b2' || digit == L'\u00b3';
}

// The full form of a path the service may open, as \\?\X:\..., so that
// long paths behave as they do under Wine. Relative paths and reserved
// names come out of GetFullPathNameW as other forms and are refused here.
Result<std::wstring> openable_full_path(std::wstring_view path) {
  if (names_network_or_device(path) || names_reserved_device(path)) return OsError{ERROR_BAD_PATHNAME};
  // A long drive path is taken as written: the system applies no rule to
  // its text, and neither does GetFullPathNameW.
  if (is_long_drive_path(path)) return std::wstring(path);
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
    break;
  }
  if (!is_drive_path(full) || names_reserved_device(full)) return OsError{ERROR_BAD_PATHNAME};
  return L"\\\\?\\" + full;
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

// The image-load policy the core is created with: DLLs are taken from
// System32 before the program's own folder, and never from a remote share
// or a file of low integrity. The pin covers only the program; this keeps a
// DLL planted beside a copy of it from running as the service's account.
constexpr DWORD64 IMAGE_LOAD_POLICY = PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_PREFER_SYSTEM32_ALWAYS_ON |
                                      PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_REMOTE_ALWAYS_ON |
                                      PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_LOW_LABEL_ALWAYS_ON;

// PROC_THREAD_ATTRIBUTE_HANDLE_LIST: with it, bInheritHandles TRUE hands the
// core only the listed handles, not every inheritable handle the service
// happens to hold (sockets of the runtime, another core's pipe). With
// `mitigation`, also PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY.
class ProcessAttributes {
 public:
  // `handles` and `mitigation` must outlive the list, which points into them.
  static Result<std::unique_ptr<ProcessAttributes>> create(std::vector<HANDLE>& handles,
                                                           const DWORD64* mitigation) {
    const DWORD count = mitigation ? 2 : 1;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    auto attributes = std::unique_ptr<ProcessAttributes>(new ProcessAttributes(size));
    auto list = attributes->list();
    if (!InitializeProcThreadAttributeList(list, count, 0, &size)) return last_error();
    attributes->initialized_ = true;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr))
      return last_error();
    if (mitigation && !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY,
                                                 const_cast<DWORD64*>(mitigation), sizeof *mitigation,
                                                 nullptr, nullptr))
      return last_error();
    return attributes;
  }
  ~ProcessAttributes() {
    if (initialized_) DeleteProcThreadAttributeList(list());
  }
  ProcessAttributes(const ProcessAttributes&) = delete;
  ProcessAttributes& operator=(const ProcessAttributes&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  explicit ProcessAttributes(SIZE_T size) : storage_(size) {}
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
  // No Windows file name holds a double quote; in the path text it could
  // only end the quoted program name of the command line early.
  if (path.find('\0') != std::string_view::npos || path.find('"') != std::string_view::npos)
    return OsError{ERROR_INVALID_NAME};
  auto wide = to_wide(path);
  if (!wide) return wide.error();
  auto full = openable_full_path(*wide);
  if (!full) return full.error();
  // Read sharing only: while the service holds the file, from hashing to
  // process creation, nobody can write, replace or delete it. Without
  // FILE_FLAG_BACKUP_SEMANTICS a directory fails to open, as it should.
  // Identification only: should a named pipe ever be reached, its server
  // cannot act as the service's account.
  HANDLE file = CreateFileW(full->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_error();
  Handle owned = own(file);
  if (GetFileType(file) != FILE_TYPE_DISK) return OsError{ERROR_BAD_PATHNAME};
  // The path the core will be created from must be a local drive path too.
  // (Wine cannot name a path longer than MAX_PATH: it then runs the full
  // path that was opened, checked above.)
  auto final = final_path(owned);
  if (!final && final.error().code != ERROR_MORE_DATA) return final.error();
  if (final && !is_long_drive_path(*final) && !is_drive_path(*final)) return OsError{ERROR_BAD_PATHNAME};
  return owned;
}

namespace {

// Rights that let their holder change a file, or put files into a folder,
// or give themselves such rights. Changing attributes (times, read-only) is
// not among them: it changes no content.
constexpr ACCESS_MASK WRITE_CLASS_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                           FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER |
                                           GENERIC_WRITE | GENERIC_ALL;

using LocalSid = std::unique_ptr<void, decltype(&LocalFree)>;

// Administrators, SYSTEM, TrustedInstaller and the service's own account:
// the only owners and writers a program and its folder may have.
class TrustedAccounts {
 public:
  static Result<TrustedAccounts> current() {
    TrustedAccounts accounts;
    for (const wchar_t* text : {L"S-1-5-32-544", L"S-1-5-18",
                                L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"}) {
      PSID sid = nullptr;
      if (!ConvertStringSidToSidW(text, &sid)) return last_error();
      accounts.sids_.emplace_back(sid, &LocalFree);
    }
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return last_error();
    Handle token = own(raw_token);
    DWORD size = 0;
    GetTokenInformation(raw_token, TokenUser, nullptr, 0, &size);
    accounts.user_.resize(size);
    if (size == 0 || !GetTokenInformation(raw_token, TokenUser, accounts.user_.data(), size, &size))
      return last_error();
    return accounts;
  }

  bool holds(PSID sid) const {
    if (sid == nullptr || !IsValidSid(sid)) return false;
    for (const auto& trusted : sids_)
      if (EqualSid(sid, trusted.get())) return true;
    return EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid) != FALSE;
  }

 private:
  std::vector<LocalSid> sids_;
  std::vector<BYTE> user_;
};

// The owner is trusted and no allow entry that applies to the object itself
// gives a write-class right to anyone else. A missing (NULL) DACL lets
// everyone do everything. Deny entries are not weighed: refusing too much
// is safe, a write right granted to anyone untrusted refuses.
Result<void> only_trusted_can_write(HANDLE object, const TrustedAccounts& trusted) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD status = GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &raw);
  if (status != ERROR_SUCCESS) return OsError{status};
  std::unique_ptr<void, decltype(&LocalFree)> descriptor(raw, &LocalFree);
  if (!trusted.holds(owner) || dacl == nullptr) return OsError{ERROR_ACCESS_DENIED};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) return last_error();
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
        PSID sid = const_cast<DWORD*>(&ace->SidStart);
        if ((ace->Mask & WRITE_CLASS_RIGHTS) != 0 && !trusted.holds(sid)) return OsError{ERROR_ACCESS_DENIED};
        break;
      }
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        // Not used on files; unweighed, it could grant anything.
        return OsError{ERROR_ACCESS_DENIED};
      default:
        break;
    }
  }
  return {};
}

// "\\?\X:\dir\file" -> "\\?\X:\dir", the drive's root kept as "\\?\X:\".
std::wstring containing_folder(std::wstring path) {
  const std::size_t slash = path.find_last_of(L'\\');
  if (slash == std::wstring::npos) return path;
  const std::size_t root = path.find(L":\\");
  path.resize(root != std::wstring::npos && slash == root + 1 ? slash + 1 : slash);
  return path;
}

}  // namespace

Result<void> check_only_administrators_can_write(const Handle& program, std::string_view path) {
  auto trusted = TrustedAccounts::current();
  if (!trusted) return trusted.error();
  if (auto file = only_trusted_can_write(native(program), *trusted); !file) return file.error();
  // The folder the opened file is in: its final path, or (where Wine cannot
  // name a long path) the full path that was opened.
  auto located = final_path(program);
  if (!located && located.error().code == ERROR_MORE_DATA) {
    auto wide = to_wide(path);
    if (!wide) return wide.error();
    located = openable_full_path(*wide);
  }
  if (!located) return located.error();
  std::wstring folder_path = containing_folder(*located);
  if (is_drive_path(folder_path)) folder_path = L"\\\\?\\" + folder_path;
  HANDLE folder = CreateFileW(folder_path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return last_error();
  Handle held_folder = own(folder);
  return only_trusted_can_write(folder, *trusted);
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

// The longest command line CreateProcessW takes, its terminator included.
constexpr std::size_t MAX_COMMAND_LINE = 32767;

struct StagedCore::State {
  std::wstring application;
  std::vector<WCHAR> command_line;
};

StagedCore::StagedCore(std::unique_ptr<State> state) : state_(std::move(state)) {}
StagedCore::StagedCore(StagedCore&&) noexcept = default;
StagedCore& StagedCore::operator=(StagedCore&&) noexcept = default;
StagedCore::~StagedCore() = default;

Result<StagedCore, LaunchError> stage_core(const Handle& program, std::string_view path,
                                           std::string_view arg, const ProgramCheck& check) {
  using Kind = LaunchError::Kind;
  if (auto refusal = refuse_nul_bytes(path, arg)) return std::move(*refusal);

  auto state = std::make_unique<StagedCore::State>();
  // CreateProcessW may write into the command line, so it gets its own
  // buffer, terminated. Too long a line is refused here, while the running
  // core still runs, with the error CreateProcessW would give.
  auto command_line = to_wide(windows_command_line(path, arg));
  if (!command_line) return LaunchError{Kind::failed, describe_os_error(command_line.error().code)};
  if (command_line->size() + 1 > MAX_COMMAND_LINE)
    return LaunchError{Kind::failed_early, describe_os_error(ERROR_INVALID_PARAMETER)};
  state->command_line.assign(command_line->begin(), command_line->end());
  state->command_line.push_back(L'\0');

  // The held file's own path, links resolved: a link re-pointed after
  // hashing changes nothing. Wine answers in the \\?\Z:\... form, which
  // CreateProcessW takes.
  auto application = final_path(program);
  if (!application && application.error().code == ERROR_MORE_DATA) {
    auto wide = to_wide(path);
    if (wide) application = openable_full_path(*wide);
  }
  if (!application || (!is_long_drive_path(*application) && !is_drive_path(*application))) {
    std::string refusal = check ? check(Handle()).value_or("") : std::string();
    return LaunchError{Kind::refused, std::move(refusal)};
  }
  state->application = std::move(*application);
  return StagedCore(std::move(state));
}

Result<CoreHandles, std::string> release_core(StagedCore staged) {
  auto& state = staged.state();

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

  // With the image-load policy where the system takes it; a system that
  // knows no such attribute (older Windows, some Wine versions) creates the
  // core with the handle list alone rather than not at all.
  PROCESS_INFORMATION created{};
  DWORD error = ERROR_SUCCESS;
  BOOL ok = FALSE;
  for (const DWORD64* mitigation : {&IMAGE_LOAD_POLICY, static_cast<const DWORD64*>(nullptr)}) {
    auto attributes = ProcessAttributes::create(inherited, mitigation);
    if (!attributes) {
      error = attributes.error().code;
      continue;
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = native(*stdin_copy);
    startup.StartupInfo.hStdOutput = native(*stdout_copy);
    startup.StartupInfo.hStdError = native(stderr_write);
    startup.lpAttributeList = (*attributes)->list();
    ok = CreateProcessW(state.application.c_str(), state.command_line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &startup.StartupInfo, &created);
    error = ok ? ERROR_SUCCESS : GetLastError();
    if (ok || !mitigation || (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED)) break;
  }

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

// The process heap decommits on its own terms; nothing to set.
void keep_freed_heap_until_idle() {}

}  // namespace hub::os
