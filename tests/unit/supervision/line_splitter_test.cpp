/*
 * Feeds byte streams to a LineSplitter in pieces and checks the lines its callback receives. The
 * helper split() plays the reader: it cuts a stream into reads, calls finish() after the last one
 * and collects the lines. The table tests repeat each stream at several piece sizes, since the
 * lines must not depend on where a read ends. The tests for an endless line and a throwing
 * callback drive a splitter directly.
 */
#include "supervision/line_splitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace hub {
namespace {

// The default keep_newest skips no line. An empty stream makes no feed() call, so only finish()
// runs.
std::vector<std::string> split(std::string_view stream, std::size_t piece,
                               std::size_t keep_newest = std::numeric_limits<std::size_t>::max()) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); }, keep_newest);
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
  // Pieces of 1 to 3 bytes end reads between CR and LF and inside multi-byte characters; 4096
  // takes each stream whole.
  for (const auto& c : cases)
    for (std::size_t piece : {1, 2, 3, 4096})
      EXPECT_EQ(split(c.stream, piece), c.lines)
          << "stream " << testing::PrintToString(c.stream) << " in pieces of " << piece;
}

// A line keeps at most LOG_LINE_LIMIT bytes, never half a character; a
// longer one is marked, and the next line is whole.
TEST(LineSplitter, CutsALineAtTheLimitOnACharacterBoundary) {
  const std::size_t limit = LOG_LINE_LIMIT;
  const std::string a(limit, 'a');
  const std::string marker = LOG_LINE_CUT_MARKER;
  // a.substr(n) leaves room for n bytes. The two bytes of e_acute fit after a.substr(2), but after
  // a.substr(1) the second would pass the limit, so the whole character is dropped.
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", emoji = "\xF0\x9F\x98\x80";
  const std::string replacement = "\xEF\xBF\xBD";
  // Repair turns each 0xFF into three bytes, so limit / 2 of them outgrow the limit, and limit / 3
  // whole replacements fit before the cut.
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
  LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); });
  // No newline is ever fed, so a line present after the first feed() can only come from passing
  // the limit.
  const std::string endless(LOG_LINE_LIMIT + 2, 'x');
  splitter.feed(endless);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(LOG_LINE_CUT_MARKER));
  splitter.feed(endless);
  splitter.finish();
  EXPECT_EQ(lines.size(), 1u) << "the rest of the cut line is dropped";
}

// A splitter that keeps only the newest lines of each read skips the older
// ones, yet its newest lines are those of a full split, wherever the reads
// split the stream and whatever line a read begins or ends inside.
TEST(LineSplitter, KeepingTheNewestLinesOfAReadKeepsTheSameNewestLines) {
  const std::size_t keep = 3;
  std::string numbered;
  for (int i = 1; i <= 40; ++i) numbered += "line " + std::to_string(i) + (i % 7 == 0 ? "\r\n" : "\n");
  const std::string long_line(LOG_LINE_LIMIT + 10, 'l');
  const std::vector<std::string> streams = {
      numbered,
      numbered + "unfinished",
      "a\nb\n" + long_line + "\nc\n",
      "a\nb\nc\n" + long_line + "\n",
      "x\n\n\n\n\ny\n",
      "bad \xff\n" + numbered.substr(0, 30) + "\xC3\n\xC3\xA9\n",
  };
  for (const auto& stream : streams)
    for (std::size_t piece : {1, 5, 17, 4096, 1 << 20}) {
      const auto all = split(stream, piece);
      const auto kept = split(stream, piece, keep);
      // kept may hold more than keep lines, since the count applies to each read anew, so only the
      // tails are compared. This must be an ASSERT: the comparison steps back that far from
      // kept.end().
      ASSERT_GE(kept.size(), std::min(all.size(), keep));
      EXPECT_TRUE(
          std::equal(kept.end() - std::min(all.size(), keep), kept.end(), all.end() - std::min(all.size(), keep)))
          << testing::PrintToString(kept) << " in pieces of " << piece;
      // numbered is 316 bytes, so these pieces deliver it in a single read.
      if (piece >= 4096 && stream == numbered) EXPECT_EQ(kept.size(), keep) << "older lines of one read are skipped";
    }
}

TEST(LineSplitter, ALineWithoutMemoryForItsEntryIsDroppedAndTheNextKept) {
  std::vector<std::string> lines;
  // The exception must not leave feed(): that line is lost, while later ones still arrive,
  // including the unended one that finish() delivers.
  LineSplitter splitter([&](std::string_view line) {
    if (line == "too big") throw std::bad_alloc();
    lines.emplace_back(line);
  });
  splitter.feed(std::string_view("first\ntoo big\nnext\nlast"));
  splitter.finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "next", "last"}));
}

}  // namespace
}  // namespace hub
