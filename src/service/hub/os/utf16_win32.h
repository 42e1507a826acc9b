// UTF-8 and UTF-16 at the Windows system's edge: the product's one
// conversion, used by the OS layer's Win32 files and by the Service host.
#pragma once

#include <string>
#include <string_view>

#include "os/os.h"

namespace hub::os::win32 {

// UTF-8 to UTF-16. Invalid UTF-8 fails (ERROR_NO_UNICODE_TRANSLATION) rather
// than being replaced with U+FFFD, so two different names can never meet.
Result<std::wstring> to_wide(std::string_view text);

// UTF-16 to UTF-8; empty if the text cannot be converted exactly (an
// unpaired surrogate), so that converting back gives the same text.
std::string to_utf8(std::wstring_view text);

}  // namespace hub::os::win32
