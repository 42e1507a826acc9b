#include "supervision/line_splitter.h"

#include <gtest/gtest.h>

#include <vector>

namespace hub {
namespace {

std::vector<std::string> split(std::string_view stream, std::size_t piece) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string line) { lines.push_back(std::move(line)); });
  for (std::size_t at = 0; at < stream.size(); at += piece)
    splitter.feed(stream.substr(at, std::min(piece, stream.size() - at)));
  splitter.finish();
  return lines;
}

struct Case {
  std::string stream;
  std::vector<std::string> lines;
};

TEST(LineSplitter, AppliesTheLineRulesWhereverTheReadsSplitTheStream) {
  const std::vector<Case> cases = {
      {"", {}},
      {"abc\r\n", {"abc"}},
      {"abc\r\r\n", {"abc\r"}},
      {"a\rb\n", {"a\rb"}},
      {"last", {"last"}},
      {"last\r", {"last\r"}},
      {"\n", {""}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"one\ntwo", {"one", "two"}},
      // invalid UTF-8 is repaired and reading goes on
      {"ok\nbad \xff\xfe end\nafter\n", {"ok", "bad \xEF\xBF\xBD\xEF\xBF\xBD end", "after"}},
      {"\xC3\xA9t\xC3\xA9\n", {"\xC3\xA9t\xC3\xA9"}},
  };
  for (const auto& c : cases)
    for (std::size_t piece : {1, 2, 3, 4096})
      EXPECT_EQ(split(c.stream, piece), c.lines) << "stream " << testing::PrintToString(c.stream)
                                                 << " in pieces of " << piece;
}

// A line keeps at most LOG_LINE_LIMIT bytes, never half a character; a
// longer one is marked, and the next line is whole.
TEST(LineSplitter, CutsALineAtTheLimitOnACharacterBoundary) {
  const std::size_t limit = LOG_LINE_LIMIT;
  const std::string a(limit, 'a');
  const std::string marker = LOG_LINE_CUT_MARKER;
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", emoji = "\xF0\x9F\x98\x80";
  const std::string replacement = "\xEF\xBF\xBD";
  std::string repaired_cut;
  for (std::size_t i = 0; i < limit / 3; ++i) repaired_cut += replacement;
  const std::vector<Case> cases = {
      {a + "\n", {a}},
      {a + "\r\n", {a}},
      {a, {a}},
      {a + "b\nnext\n", {a + marker, "next"}},
      {a + std::string(3u << 20, 'b') + "\nnext", {a + marker, "next"}},
      {a.substr(2) + e_acute + "\n", {a.substr(2) + e_acute}},
      {a.substr(1) + e_acute + "\n", {a.substr(1) + marker}},
      {a.substr(1) + euro + "\n", {a.substr(1) + marker}},
      {a.substr(2) + euro + "\n", {a.substr(2) + marker}},
      {a.substr(3) + emoji + "\n", {a.substr(3) + marker}},
      {a.substr(4) + emoji + "\n", {a.substr(4) + emoji}},
      // Repair lengthens the line past the limit: cut after it.
      {std::string(limit / 2, '\xff') + "\n", {repaired_cut + marker}},
  };
  for (const auto& c : cases)
    for (std::size_t piece : {1, 7, 4096, 1 << 20}) {
      const auto lines = split(c.stream, piece);
      EXPECT_EQ(lines, c.lines) << "case of " << c.stream.size() << " bytes in pieces of " << piece;
    }
}

TEST(LineSplitter, ACutLineIsStoredWithoutWaitingForItsEnd) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string line) { lines.push_back(std::move(line)); });
  const std::string endless(LOG_LINE_LIMIT + 2, 'x');
  splitter.feed(endless);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(LOG_LINE_CUT_MARKER));
  splitter.feed(endless);
  splitter.finish();
  EXPECT_EQ(lines.size(), 1u) << "the rest of the cut line is dropped";
}

TEST(LineSplitter, ALineWithoutMemoryForItsEntryIsDroppedAndTheNextKept) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string line) {
    if (line == "too big") throw std::bad_alloc();
    lines.push_back(std::move(line));
  });
  splitter.feed(std::string_view("first\ntoo big\nnext\nlast"));
  splitter.finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "next", "last"}));
}

}  // namespace
}  // namespace hub
