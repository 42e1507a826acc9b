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
