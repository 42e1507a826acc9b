// What the Win32 files of the OS layer share: HANDLE conversions, UTF-8 and
// UTF-16, and the paths and volume of the program file. Included by the *_win32.cpp
// files only, the only hub files that include windows.h.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "os/os.h"
#include "os/utf16_win32.h"

namespace hub::os::win32 {

inline HANDLE native(const Handle& handle) { return reinterpret_cast<HANDLE>(handle.get()); }
inline Handle own(HANDLE value) { return Handle(reinterpret_cast<NativeHandle>(value)); }

inline bool usable(HANDLE value) { return value != nullptr && value != INVALID_HANDLE_VALUE; }

inline OsError last_error() { return OsError{GetLastError()}; }

// The path rules with GetFullPathNameW: the \\?\X:\... form of a path the
// service may open, or ERROR_BAD_PATHNAME.
Result<std::wstring> openable_full_path(std::wstring_view path);

// The path the open file has now, with links resolved: \\?\X:\... for a
// file on a drive. A path that cannot be had is an error, never replaced
// by another text (Wine answers ERROR_MORE_DATA past MAX_PATH).
Result<std::wstring> final_path(const Handle& file);

// Refuses (ERROR_NOT_SUPPORTED) a file whose volume is not a fixed disk
// that keeps security descriptors (a mounted ISO, CDFS and UDF keep none),
// or that the system places on the USB bus: such a disk may have been
// written on another machine, whatever its security descriptors say.
Result<void> check_local_fixed_volume(const Handle& file, const std::wstring& final_path);

}  // namespace hub::os::win32

namespace hub::os {

// The two halves of open_program. The walk to the file, with its path,
// link and type rules: the held file with only its final path known. Then
// the security descriptors of the file and of every folder on that final
// path, and its volume: the whole placement, final path included.
Result<ProgramFile, ProgramRefusal> open_program_file(std::string_view path);
Result<ProgramPlacement, ProgramRefusal> check_program_placement(const ProgramFile& program);

}  // namespace hub::os
