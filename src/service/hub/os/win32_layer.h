// What the Win32 files of the OS layer share: HANDLE conversions, UTF-8 and
// UTF-16, and the paths of the program file. Included by the *_win32.cpp
// files only, the only hub files that include windows.h.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "os/os.h"

namespace hub::os::win32 {

inline HANDLE native(const Handle& handle) { return reinterpret_cast<HANDLE>(handle.get()); }
inline Handle own(HANDLE value) { return Handle(reinterpret_cast<NativeHandle>(value)); }

inline bool usable(HANDLE value) { return value != nullptr && value != INVALID_HANDLE_VALUE; }

inline OsError last_error() { return OsError{GetLastError()}; }

// UTF-8 to UTF-16. Invalid UTF-8 fails (ERROR_NO_UNICODE_TRANSLATION) rather
// than being replaced with U+FFFD, so two different names can never meet.
Result<std::wstring> to_wide(std::string_view text);

// UTF-16 to UTF-8; empty if the text cannot be converted.
std::string to_utf8(std::wstring_view text);

// The path rules with GetFullPathNameW: the \\?\X:\... form of a path the
// service may open, or ERROR_BAD_PATHNAME.
Result<std::wstring> openable_full_path(std::wstring_view path);

// The path the open file has now, with links resolved. Running this rather
// than the request's path means a link re-pointed after hashing changes
// nothing. Wine answers in the \\?\Z:\... form, which CreateProcessW takes,
// and with ERROR_MORE_DATA for a path longer than MAX_PATH.
Result<std::wstring> final_path(const Handle& file);

// The final path, or where the system cannot name it (Wine past MAX_PATH)
// the full path that was opened from `requested`.
Result<std::wstring> located_path(const Handle& file, std::string_view requested);

// Refuses (ERROR_NOT_SUPPORTED) a file whose volume is not a fixed disk
// that keeps security descriptors (a mounted ISO, CDFS and UDF keep none),
// or that the system places on the USB bus: such a disk may have been
// written on another machine, whatever its security descriptors say.
Result<void> check_local_fixed_volume(const Handle& file, const std::wstring& located);

}  // namespace hub::os::win32

namespace hub::os {

// The two halves of open_program: the open, with its path and type rules,
// and the security descriptors and volume of the open file.
Result<Handle, ProgramRefusal> open_program_file(std::string_view path);
Result<ProgramPlacement, ProgramRefusal> check_program_placement(const Handle& program, std::string_view path);

}  // namespace hub::os
