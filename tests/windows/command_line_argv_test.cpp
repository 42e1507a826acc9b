// The quoting rule against the system's own splitter: whatever
// windows_command_line writes, CommandLineToArgvW must give back as exactly
// the program path and the one argument.
#include "os/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "wide_text.h"

#include <memory>
#include <string>
#include <vector>

#include "command_line_cases.h"

namespace hub::os {
namespace {

using test::widen;

std::vector<std::wstring> split(const std::wstring& line) {
  int count = 0;
  std::unique_ptr<LPWSTR, decltype(&LocalFree)> argv(CommandLineToArgvW(line.c_str(), &count), &LocalFree);
  if (!argv) return {};
  return std::vector<std::wstring>(argv.get(), argv.get() + count);
}

TEST(CommandLineToArgvW, GivesBackThePathAndExactlyTheArgument) {
  // The program word has a rule of its own (no escapes, it ends at the next
  // quote); a path with spaces must still come back whole.
  const std::string path = "C:\\Program Files\\Veltrin\\core.exe";
  for (const auto& c : test::QUOTING_CASES) {
    const auto args = split(widen(windows_command_line(path, c.arg)));
    ASSERT_EQ(args.size(), 2u) << testing::PrintToString(c.arg);
    EXPECT_EQ(args[0], widen(path));
    EXPECT_EQ(args[1], widen(c.arg)) << testing::PrintToString(c.arg);
  }
}

}  // namespace
}  // namespace hub::os
