// Fuzzes the Windows path rules. The input is a request path, a line feed,
// then what the full-path step answers for it; each byte is one UTF-16 code
// unit (Latin-1), so NUL, the quote and the digits ¹ ² ³ are all reachable.
// Beside crashes it checks that an accepted path
//   - is the long form of a drive path with no reserved last name, no quote
//     and no NUL;
//   - is the request as written when that was a long drive path, else the
//     long form of what the full-path step answered;
//   - has a folder that is a prefix of it and again a long drive path.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "os/windows_path_rules.h"

namespace {

namespace rules = hub::os::windows_path;

[[noreturn]] void fail(const char* what, const std::wstring& path) {
  std::fprintf(stderr, "windows-path-fuzzer: %s: \"", what);
  for (wchar_t c : path) std::fprintf(stderr, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02x", static_cast<unsigned>(c));
  std::fprintf(stderr, "\"\n");
  std::abort();
}

std::wstring units(std::string_view bytes) {
  std::wstring out;
  for (char c : bytes) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::wstring path = units(input.substr(0, split));
  const std::wstring full = split == std::string_view::npos ? std::wstring() : units(input.substr(split + 1));
  bool asked = false;
  const auto opened = rules::openable_full_path(path, [&](std::wstring_view) -> hub::os::Result<std::wstring> {
    asked = true;
    if (full.empty()) return hub::os::OsError{rules::BAD_PATHNAME};
    return full;
  });
  if (!opened) return 0;
  const std::wstring& accepted = *opened;
  if (!rules::is_long_drive_path(accepted)) fail("accepted a path that is no long drive path", accepted);
  if (rules::names_reserved_device(accepted)) fail("accepted a reserved device name", accepted);
  if (rules::holds_forbidden_character(accepted)) fail("accepted a quote or a NUL", accepted);
  if (rules::is_long_drive_path(path)) {
    if (asked || accepted != path) fail("changed a long drive path", accepted);
  } else if (!asked || accepted != L"\\\\?\\" + full) {
    fail("accepted something other than the full path", accepted);
  }
  const std::wstring folder = rules::containing_folder(accepted);
  if (accepted.compare(0, folder.size(), folder) != 0 || !rules::is_long_drive_path(folder))
    fail("the folder is not a long drive path above the file", accepted);
  return 0;
}
