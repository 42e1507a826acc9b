// The text rules for a program path on Windows: which forms the service
// opens, which it refuses unopened, and the folder of a full path. Pure text
// work on UTF-16 code units (wchar_t), without a system call, so it builds,
// and is tested and fuzzed, on every system; the Win32 layer supplies the
// one system step, making a full path of a relative or drive path.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "os/os.h"

namespace hub::os::windows_path {

// The Win32 error codes these rules refuse with.
inline constexpr std::uint32_t INVALID_NAME = 123;  // ERROR_INVALID_NAME
inline constexpr std::uint32_t BAD_PATHNAME = 161;  // ERROR_BAD_PATHNAME

// X:\... and nothing else.
bool is_drive_path(std::wstring_view path);

// The long form of a drive path, \\?\X:\...
bool is_long_drive_path(std::wstring_view path);

// Text that the system hands to a device or the network before any full
// path is made of it: two leading separators (\\server, \\.\, \\?\UNC,
// \\?\GLOBALROOT, \\?\Volume{...}) other than the long form of a drive
// path, and the NT object namespace \??\ in any mix of separators.
bool names_network_or_device(std::wstring_view path);

// Whether the last component is a reserved device name by the older rule
// (a superset of the newer one, which treats only the bare name as one):
// CON, PRN, AUX, NUL, COM0-9, LPT0-9 (also with the digits ¹ ² ³), CONIN$,
// CONOUT$, in any case, with or without an extension, a stream name and
// trailing dots or spaces.
bool names_reserved_device(std::wstring_view path);

// A NUL, which no system call passes on, or a double quote, which no
// Windows file name holds and which in the command line could only end the
// quoted program name early.
bool holds_forbidden_character(std::wstring_view path);

// Makes the full path of a path that is not in the long form
// (GetFullPathNameW on Windows).
using FullPathOf = std::function<Result<std::wstring>(std::wstring_view path)>;

// The form of `path` the service may open: \\?\X:\..., so that long paths
// behave as they do under Wine. A long drive path is taken as written (the
// system applies no rule to its text, and neither does GetFullPathNameW);
// any other is made full by `full_path_of` and must come out as a drive
// path. Whatever `full_path_of` answers, an accepted path is a long drive
// path with no reserved last name and no forbidden character.
Result<std::wstring> openable_full_path(std::wstring_view path, const FullPathOf& full_path_of);

// "\\?\X:\dir\file" -> "\\?\X:\dir", the drive's root kept as "\\?\X:\"
// (and "X:\dir\file" -> "X:\dir" likewise).
std::wstring containing_folder(std::wstring path);

// The name a core is started as from its final path: the drive-letter path
// without its \\?\ prefix where that fits in MAX_PATH (a program that
// finds its folder by its own name then gets a path every API takes), the
// long form otherwise.
std::wstring program_name(std::wstring_view final_path);

}  // namespace hub::os::windows_path
