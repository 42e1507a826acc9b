// The Windows command line of the core: the program path in double quotes,
// one space, then the argument quoted so that CommandLineToArgvW gives it
// back unchanged. Pure text work, testable on any system.
#pragma once

#include <string>
#include <string_view>

namespace hub::os {

// The argument as it appears on a Windows command line.
std::string quote_windows_argument(std::string_view arg);

// "\"<path>\" <quoted arg>"
std::string windows_command_line(std::string_view path, std::string_view arg);

}  // namespace hub::os
