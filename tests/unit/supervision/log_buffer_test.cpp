/*
 * Checks the text a LogBuffer renders from pushed lines: the layout of the entries, the limit of
 * one hundred, and how long a rendering stays shared.
 */
#include "supervision/log_buffer.h"

#include <gtest/gtest.h>

namespace hub {
namespace {

std::string rendered_after(const std::vector<std::string>& lines) {
  LogBuffer logs;
  for (const auto& line : lines) logs.push_log_line(line);
  return logs.render_logs();
}

TEST(LogBuffer, RendersEntriesSeparatedByAnEmptyLine) {
  EXPECT_EQ(rendered_after({}), "");
  EXPECT_EQ(rendered_after({"x"}), "x\n");
  EXPECT_EQ(rendered_after({"a", "b"}), "a\n\nb\n");
  EXPECT_EQ(rendered_after({""}), "\n");
  // Each entry ends in a newline and one more stands between two entries, so an empty middle entry
  // gives four newlines in a row.
  EXPECT_EQ(rendered_after({"a", "", "b"}), "a\n\n\n\nb\n");
}

std::string numbered_body(int first, int last) {
  std::string body;
  for (int i = first; i <= last; ++i) {
    if (i != first) body += "\n";
    body += "line " + std::to_string(i) + "\n";
  }
  return body;
}

TEST(LogBuffer, KeepsTheNewestHundredLines) {
  for (int total : {99, 100, 101, 250}) {
    LogBuffer logs;
    for (int i = 1; i <= total; ++i) logs.push_log_line("line " + std::to_string(i));
    EXPECT_EQ(logs.render_logs(), numbered_body(std::max(1, total - 99), total)) << total << " lines";
  }
}

TEST(LogBuffer, ARenderingIsSharedUntilTheNextLineAndStaysValidAfterIt) {
  LogBuffer logs;
  logs.push_log_line("first");
  const auto before = logs.rendered_logs();
  EXPECT_EQ(logs.rendered_logs(), before);  // the same string, not a copy
  logs.push_log_line("second");
  const auto after = logs.rendered_logs();
  EXPECT_EQ(*before, "first\n");  // a reader still sending it is unaffected
  EXPECT_EQ(*after, "first\n\nsecond\n");
}

}  // namespace
}  // namespace hub
