#include "os/command_line.h"

namespace hub::os {

std::string quote_windows_argument(std::string_view arg) {
  const bool enclose = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  out.reserve(arg.size() + 2);
  if (enclose) out.push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and the quote escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes are doubled only when a closing quote follows them.
  out.append(enclose ? backslashes * 2 : backslashes, '\\');
  if (enclose) out.push_back('"');
  return out;
}

std::string windows_command_line(std::string_view path, std::string_view arg) {
  std::string line = "\"";
  line += path;
  line += "\" ";
  line += quote_windows_argument(arg);
  return line;
}

}  // namespace hub::os
