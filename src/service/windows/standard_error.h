// The host's one way to write a diagnostic line.
#pragma once

#include <string_view>

namespace windows_host {

// Whether the process has a standard error to write to. A service normally
// has none: the handle is empty and the C runtime's descriptor for it is -2
// (an MSVC build), which its functions treat as an invalid parameter.
bool has_standard_error();

// Writes `text` to standard error as it is (a LF stays a LF, no CR is
// added) and flushes it, or does nothing without a standard error.
void write_standard_error(std::string_view text);

}  // namespace windows_host
