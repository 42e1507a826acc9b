// The open of the program file on Windows: name by name from the drive's
// root, each name opened relative to the folder before it and without
// following a reparse point, so that a link is judged before it is followed
// and leads only to a local drive-letter path (never to a share, a device or
// a volume without a drive letter); the file itself opened so that another
// holder's oplock makes the open fail at once instead of waiting.
#include "os/win32_layer.h"

#include <winternl.h>
#include <winioctl.h>

#include <vector>

#include "os/windows_link_rules.h"
#include "os/windows_path_rules.h"

namespace hub::os {

namespace {

using win32::native;
using win32::own;

// A success status: the file is open, but another holder's oplock is being
// broken, which an open without FILE_COMPLETE_IF_OPLOCKED would wait for.
constexpr NTSTATUS OPLOCK_BREAK_IN_PROGRESS = 0x00000108;
// The file's name is a folder's.
constexpr NTSTATUS FILE_IS_A_DIRECTORY = static_cast<NTSTATUS>(0xC00000BA);

// A link that leads anywhere but to a local drive-letter path.
constexpr ProgramRefusal ELSEWHERE{RefusalKind::path_form, windows_path::BAD_PATHNAME};

ProgramRefusal unreadable(DWORD code) { return ProgramRefusal{RefusalKind::unreadable, code}; }

// What one name of the walk turned out to be.
struct Step {
  Handle handle;             // the folder or file, when it is no reparse point
  std::wstring follow_with;  // else the path the walk starts again with
};

// Opens `name` inside `folder` without following a reparse point; refused
// when it cannot be opened or would wait for an oplock's break.
Result<Handle, ProgramRefusal> open_relative(const Handle& folder, const std::wstring& name, ACCESS_MASK access, ULONG share,
                             ULONG options) {
  if (name.size() * sizeof(wchar_t) > 0xFFFE) return ProgramRefusal{RefusalKind::path_form, ERROR_FILENAME_EXCED_RANGE};
  UNICODE_STRING text;
  text.Buffer = const_cast<PWSTR>(name.c_str());
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  // Identification only: should a named pipe ever be reached, its server
  // cannot act as the service's account.
  SECURITY_QUALITY_OF_SERVICE quality{sizeof quality, SecurityIdentification, SECURITY_STATIC_TRACKING, FALSE};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, native(folder), nullptr);
  attributes.SecurityQualityOfService = &quality;
  IO_STATUS_BLOCK status_block{};
  HANDLE opened = nullptr;
  const NTSTATUS status =
      NtCreateFile(&opened, access | SYNCHRONIZE, &attributes, &status_block, nullptr, 0, share, FILE_OPEN,
                   options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_COMPLETE_IF_OPLOCKED,
                   nullptr, 0);
  if (status == FILE_IS_A_DIRECTORY) return ProgramRefusal{RefusalKind::not_regular_file, ERROR_DIRECTORY};
  if (status < 0) return ProgramRefusal{RefusalKind::unreadable, RtlNtStatusToDosError(status)};
  Handle held = own(opened);
  if (status == OPLOCK_BREAK_IN_PROGRESS) return ProgramRefusal{RefusalKind::unreadable, ERROR_SHARING_VIOLATION};
  return held;
}

// The held name as it is, or where its link leads.
Result<Step, ProgramRefusal> judge(Handle handle, const windows_link::SplitPath& at,
                                   std::span<const std::wstring> rest) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(native(handle), FileAttributeTagInfo, &tag, sizeof tag))
    return unreadable(GetLastError());
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return Step{std::move(handle), {}};
  std::vector<std::byte> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!DeviceIoControl(native(handle), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                       static_cast<DWORD>(data.size()), &got, nullptr))
    return unreadable(GetLastError());
  // Another kind of reparse point (a cloud placeholder, say) is handled by
  // a driver of its own, which may fetch the file from elsewhere.
  auto link = windows_link::parse_reparse_data(std::span(data).first(got));
  if (!link) return ProgramRefusal{RefusalKind::file_system, ERROR_NOT_SUPPORTED};
  auto next = windows_link::follow(*link, at, rest);
  if (!next) return ELSEWHERE;
  return Step{Handle(), std::move(*next)};
}

// One walk of `path`: the open file, or the path to walk next.
Result<Step, ProgramRefusal> walk(const windows_link::SplitPath& path) {
  if (path.names.empty()) return ProgramRefusal{RefusalKind::not_regular_file, ERROR_BAD_PATHNAME};
  HANDLE raw_root = CreateFileW(path.root.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                nullptr);
  if (raw_root == INVALID_HANDLE_VALUE) return unreadable(GetLastError());
  Handle folder = own(raw_root);
  windows_link::SplitPath at{path.root, {}};
  for (std::size_t i = 0; i < path.names.size(); ++i) {
    const bool last = i + 1 == path.names.size();
    at.names.push_back(path.names[i]);
    // The folders are held open with every sharing mode: what the next
    // name is opened in is the folder judged here, whatever is renamed.
    // The file is shared for reading only: while the service holds it,
    // from hashing to process creation, nobody can write, replace or
    // delete it.
    auto opened = last ? open_relative(folder, path.names[i], GENERIC_READ, FILE_SHARE_READ,
                                       FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY)
                       : open_relative(folder, path.names[i], FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_DIRECTORY_FILE);
    if (!opened) return opened.error();
    auto step = judge(std::move(*opened), at, std::span(path.names).subspan(i + 1));
    if (!step || !step->handle) return step;
    if (last) return step;
    folder = std::move(step->handle);
  }
  return unreadable(ERROR_BAD_PATHNAME);
}

}  // namespace

Result<ProgramFile, ProgramRefusal> open_program_file(std::string_view path) {
  // No name at all names no file, as on every system.
  if (path.empty()) return unreadable(ERROR_PATH_NOT_FOUND);
  auto wide = win32::to_wide(path);
  if (!wide) return ProgramRefusal{RefusalKind::path_form, wide.error().code};
  auto next = win32::openable_full_path(*wide);
  if (!next) return ProgramRefusal{RefusalKind::path_form, next.error().code};
  for (int links = 0;; ++links) {
    if (links > windows_link::MAX_LINKS_FOLLOWED) return ProgramRefusal{RefusalKind::path_form, ERROR_CANT_RESOLVE_FILENAME};
    auto split = windows_link::split_long_drive_path(*next);
    if (!split) return ProgramRefusal{RefusalKind::path_form, split.error().code};
    auto step = walk(*split);
    if (!step) return step.error();
    if (!step->handle) {
      *next = std::move(step->follow_with);
      continue;
    }
    Handle file = std::move(step->handle);
    if (GetFileType(native(file)) != FILE_TYPE_DISK)
      return ProgramRefusal{RefusalKind::not_regular_file, ERROR_BAD_PATHNAME};
    // The one path every later step uses: the file's own, found once. A file
    // the system cannot name is refused, whatever the request said.
    auto final = win32::final_path(file);
    if (!final) return ProgramRefusal{RefusalKind::path_form, final.error().code};
    if (!windows_path::is_long_drive_path(*final)) return ProgramRefusal{RefusalKind::path_form, ERROR_BAD_PATHNAME};
    std::string text = win32::to_utf8(*final);
    if (text.empty()) return ProgramRefusal{RefusalKind::path_form, ERROR_NO_UNICODE_TRANSLATION};
    ProgramFile program{std::move(file), {}};
    program.placement.final_path = std::move(text);
    return program;
  }
}

// The walk to the held file and its final path, then the folders on that
// final path; the placement found replaces the one with the final path only.
Result<ProgramFile, ProgramRefusal> open_program(std::string_view path) {
  auto program = open_program_file(path);
  if (!program) return program.error();
  auto placement = check_program_placement(*program);
  if (!placement) return placement.error();
  program->placement = std::move(*placement);
  return std::move(*program);
}

}  // namespace hub::os
