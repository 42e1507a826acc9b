// The rules for the links on a program path on Windows: how the path splits
// into the names that are opened one by one, what a reparse point's data
// says, and where following a link leads. Pure work on bytes and UTF-16 code
// units (wchar_t), without a system call, so it builds, and is tested, on
// every system; the Win32 layer opens each name and asks these rules whether
// and where to go on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/os.h"

namespace hub::os::windows_link {

// The reparse tags of the links the walk may follow.
inline constexpr std::uint32_t SYMLINK_TAG = 0xA000000C;      // IO_REPARSE_TAG_SYMLINK
inline constexpr std::uint32_t MOUNT_POINT_TAG = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT (junctions too)

// The most links one path may go through, as the system's own limit.
inline constexpr int MAX_LINKS_FOLLOWED = 63;

// A long drive path split for a walk: "\\?\X:\" and the names below it.
struct SplitPath {
  std::wstring root;
  std::vector<std::wstring> names;
};

// Splits a long drive path. Refused (ERROR_BAD_PATHNAME) when it is not one,
// or a name is empty, "." or "..", or holds a colon (a stream of a file), a
// forward slash or a NUL: none of these names one plain file or folder.
Result<SplitPath> split_long_drive_path(std::wstring_view path);

// "\\?\X:\" and the names joined again with backslashes.
std::wstring join(const std::wstring& root, std::span<const std::wstring> names);

// What a symbolic link or mount point (a junction or a mounted volume) says.
struct Link {
  std::uint32_t tag = 0;
  std::wstring target;    // the substitute name, as stored
  bool relative = false;  // a symbolic link relative to its own folder
};

// Reads the data FSCTL_GET_REPARSE_POINT returns for a link. Nothing when
// the tag is another one or the data is short or inconsistent: such a
// reparse point is not followed.
std::optional<Link> parse_reparse_data(std::span<const std::byte> data);

// Where the walk goes on after the link that is the last of `at` (a path
// from split_long_drive_path, the link's own name included): the long drive
// path the link leads to with `rest` (the names after the link) appended.
// Only a local drive-letter path is followed: an absolute target must be
// \??\X:\..., a relative one resolves inside the link's drive. Anything
// else, a volume GUID path, \??\UNC\..., a device, leaving the drive by
// "..", is refused with ERROR_BAD_PATHNAME.
Result<std::wstring> follow(const Link& link, const SplitPath& at, std::span<const std::wstring> rest);

}  // namespace hub::os::windows_link
