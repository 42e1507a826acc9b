/*
 * Checks the quoting of one argument against a table of cases, and the whole command line, where
 * an empty argument must still show as a pair of quotes.
 */
#include "os/command_line.h"

#include <gtest/gtest.h>

#include "command_line_cases.h"

namespace hub::os {
namespace {

TEST(CommandLine, QuotesTheArgumentByTheWindowsRule) {
  for (const auto& c : test::QUOTING_CASES)
    EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << testing::PrintToString(c.arg);
}

TEST(CommandLine, PutsThePathInQuotesBeforeTheArgument) {
  EXPECT_EQ(windows_command_line("C:\\core.exe", "x"), "\"C:\\core.exe\" x");
  EXPECT_EQ(windows_command_line("C:\\core.exe", ""), "\"C:\\core.exe\" \"\"");
}

}  // namespace
}  // namespace hub::os
