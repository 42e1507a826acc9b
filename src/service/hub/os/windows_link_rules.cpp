#include "os/windows_link_rules.h"

#include "os/windows_path_rules.h"

namespace hub::os::windows_link {

namespace {

constexpr OsError REFUSED{windows_path::BAD_PATHNAME};

// REPARSE_DATA_BUFFER: tag, data length, reserved; then the offsets and
// lengths (in bytes) of the substitute and print names inside the path
// buffer, and for a symbolic link its flags before that buffer.
constexpr std::size_t HEADER_SIZE = 8;
constexpr std::size_t NAMES_SIZE = 8;
constexpr std::size_t SYMLINK_FLAGS_SIZE = 4;
constexpr std::uint32_t SYMLINK_FLAG_RELATIVE = 1;

std::uint32_t read_u16(std::span<const std::byte> data, std::size_t at) {
  return std::to_integer<std::uint32_t>(data[at]) | std::to_integer<std::uint32_t>(data[at + 1]) << 8;
}

std::uint32_t read_u32(std::span<const std::byte> data, std::size_t at) {
  return read_u16(data, at) | read_u16(data, at + 2) << 16;
}

bool acceptable_name(std::wstring_view name) {
  return !name.empty() && name != L"." && name != L".." &&
         name.find_first_of(std::wstring_view(L":/\0", 3)) == std::wstring_view::npos;
}

// The drive path of an absolute target, \??\X:\... as \\?\X:\...
std::optional<std::wstring> absolute_drive_path(std::wstring_view target) {
  if (target.substr(0, 4) != L"\\??\\") return std::nullopt;
  std::wstring path = L"\\\\?\\" + std::wstring(target.substr(4));
  // A bare "\??\X:" names the drive's root; a junction's target may end
  // in a backslash.
  if (path.size() == 6) path += L"\\";
  while (path.size() > 7 && path.back() == L'\\') path.pop_back();
  if (!windows_path::is_long_drive_path(path)) return std::nullopt;
  return path;
}

// A relative target from the link's folder, "." and ".." taken as the
// system takes them in a relative link's text; leaving the drive refuses.
Result<std::wstring> relative_drive_path(std::wstring_view target, const SplitPath& at) {
  if (target.empty() || target.find(L'/') != std::wstring_view::npos) return REFUSED;
  std::vector<std::wstring> names;
  if (target.front() == L'\\') {
    target.remove_prefix(1);  // from the root of the link's drive
  } else {
    names.assign(at.names.begin(), at.names.end() - 1);
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = target.find(L'\\', start);
    const std::wstring_view name = target.substr(start, end == std::wstring_view::npos ? end : end - start);
    if (name == L"..") {
      if (names.empty()) return REFUSED;
      names.pop_back();
    } else if (name != L".") {
      if (!acceptable_name(name)) return REFUSED;
      names.emplace_back(name);
    }
    if (end == std::wstring_view::npos) break;
    start = end + 1;
  }
  return join(at.root, names);
}

}  // namespace

Result<SplitPath> split_long_drive_path(std::wstring_view path) {
  if (!windows_path::is_long_drive_path(path)) return REFUSED;
  SplitPath split{std::wstring(path.substr(0, 7)), {}};
  std::wstring_view rest = path.substr(7);
  while (!rest.empty()) {
    const std::size_t end = rest.find(L'\\');
    const std::wstring_view name = rest.substr(0, end);
    if (!acceptable_name(name)) return REFUSED;
    split.names.emplace_back(name);
    if (end == std::wstring_view::npos) break;
    rest.remove_prefix(end + 1);
    // A trailing backslash leaves an empty last name.
    if (rest.empty()) return REFUSED;
  }
  return split;
}

std::wstring join(const std::wstring& root, std::span<const std::wstring> names) {
  std::wstring path = root;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) path += L'\\';
    path += names[i];
  }
  return path;
}

std::optional<Link> parse_reparse_data(std::span<const std::byte> data) {
  if (data.size() < HEADER_SIZE + NAMES_SIZE) return std::nullopt;
  const std::uint32_t tag = read_u32(data, 0);
  if (tag != SYMLINK_TAG && tag != MOUNT_POINT_TAG) return std::nullopt;
  const std::size_t stored = HEADER_SIZE + read_u16(data, 4);
  if (stored > data.size()) return std::nullopt;
  const std::size_t buffer = HEADER_SIZE + NAMES_SIZE + (tag == SYMLINK_TAG ? SYMLINK_FLAGS_SIZE : 0);
  if (buffer > stored) return std::nullopt;
  const std::size_t offset = read_u16(data, HEADER_SIZE), length = read_u16(data, HEADER_SIZE + 2);
  if (offset % 2 != 0 || length % 2 != 0 || buffer + offset + length > stored) return std::nullopt;
  Link link;
  link.tag = tag;
  link.relative = tag == SYMLINK_TAG && (read_u32(data, HEADER_SIZE + NAMES_SIZE) & SYMLINK_FLAG_RELATIVE) != 0;
  for (std::size_t at = buffer + offset; at < buffer + offset + length; at += 2)
    link.target.push_back(static_cast<wchar_t>(read_u16(data, at)));
  return link;
}

Result<std::wstring> follow(const Link& link, const SplitPath& at, std::span<const std::wstring> rest) {
  if (at.names.empty()) return REFUSED;
  std::wstring target;
  if (link.relative) {
    auto resolved = relative_drive_path(link.target, at);
    if (!resolved) return resolved.error();
    target = std::move(*resolved);
  } else {
    auto absolute = absolute_drive_path(link.target);
    if (!absolute) return REFUSED;
    target = std::move(*absolute);
  }
  if (!rest.empty()) {
    if (target.back() != L'\\') target += L'\\';
    target += join(std::wstring(), rest);
  }
  // What the walk opens next must itself split; a target with a bad name
  // or the form of another device refuses here rather than at its open.
  if (auto split = split_long_drive_path(target); !split) return split.error();
  return target;
}

}  // namespace hub::os::windows_link
