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

using win32::last_error;
using win32::native;
using win32::own;

// A success status: the file is open, but another holder's oplock is being
// broken, which an open without FILE_COMPLETE_IF_OPLOCKED would wait for.
constexpr NTSTATUS OPLOCK_BREAK_IN_PROGRESS = 0x00000108;

constexpr OsError REFUSED{windows_path::BAD_PATHNAME};

// What one name of the walk turned out to be.
struct Step {
  Handle handle;             // the folder or file, when it is no reparse point
  std::wstring follow_with;  // else the path the walk starts again with
};

// Opens `name` inside `folder` without following a reparse point; an error
// when it cannot be opened or would wait for an oplock's break.
Result<Handle> open_relative(const Handle& folder, const std::wstring& name, ACCESS_MASK access, ULONG share,
                             ULONG options) {
  if (name.size() * sizeof(wchar_t) > 0xFFFE) return OsError{ERROR_FILENAME_EXCED_RANGE};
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
  if (status < 0) return OsError{RtlNtStatusToDosError(status)};
  Handle held = own(opened);
  if (status == OPLOCK_BREAK_IN_PROGRESS) return OsError{ERROR_SHARING_VIOLATION};
  return held;
}

// The held name as it is, or where its link leads.
Result<Step> judge(Handle handle, const windows_link::SplitPath& at, std::span<const std::wstring> rest) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(native(handle), FileAttributeTagInfo, &tag, sizeof tag)) return last_error();
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return Step{std::move(handle), {}};
  std::vector<std::byte> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!DeviceIoControl(native(handle), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                       static_cast<DWORD>(data.size()), &got, nullptr))
    return last_error();
  // Another kind of reparse point (a cloud placeholder, say) is handled by
  // a driver of its own, which may fetch the file from elsewhere.
  auto link = windows_link::parse_reparse_data(std::span(data).first(got));
  if (!link) return REFUSED;
  auto next = windows_link::follow(*link, at, rest);
  if (!next) return next.error();
  return Step{Handle(), std::move(*next)};
}

// One walk of `path`: the open file, or the path to walk next.
Result<Step> walk(const windows_link::SplitPath& path) {
  if (path.names.empty()) return REFUSED;
  HANDLE raw_root = CreateFileW(path.root.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                nullptr);
  if (raw_root == INVALID_HANDLE_VALUE) return last_error();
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
  return REFUSED;
}

}  // namespace

Result<ProgramFile> open_program_file(std::string_view path) {
  auto wide = win32::to_wide(path);
  if (!wide) return wide.error();
  auto next = win32::openable_full_path(*wide);
  if (!next) return next.error();
  for (int links = 0;; ++links) {
    if (links > windows_link::MAX_LINKS_FOLLOWED) return OsError{ERROR_CANT_RESOLVE_FILENAME};
    auto split = windows_link::split_long_drive_path(*next);
    if (!split) return split.error();
    auto step = walk(*split);
    if (!step) return step.error();
    if (!step->handle) {
      *next = std::move(step->follow_with);
      continue;
    }
    Handle file = std::move(step->handle);
    if (GetFileType(native(file)) != FILE_TYPE_DISK) return REFUSED;
    // The one path every later step uses: the file's own, found once.
    auto final = win32::final_path(file);
    if (!final) return final.error();
    if (!windows_path::is_long_drive_path(*final)) return REFUSED;
    std::string text = win32::to_utf8(*final);
    if (text.empty()) return OsError{ERROR_NO_UNICODE_TRANSLATION};
    return ProgramFile{std::move(file), std::move(text)};
  }
}

}  // namespace hub::os
