// Turns a byte stream into log lines: a line ends at LF, which is removed
// together with one CR before it; invalid UTF-8 is repaired. A line longer
// than LOG_LINE_LIMIT is cut there and marked, and the rest of it, up to
// its LF, is dropped as it comes.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace hub {

// The most bytes of one line that are kept (after repair), on a character
// boundary; a longer line keeps them, followed by LOG_LINE_CUT_MARKER.
inline constexpr std::size_t LOG_LINE_LIMIT = 64 * 1024;
inline constexpr char LOG_LINE_CUT_MARKER[] = " [line cut at 64 KiB]";

class LineSplitter {
 public:
  // Receives each line; the text is valid only during the call.
  using Sink = std::function<void(std::string_view line)>;

  // Of the lines that one feed completes, only the newest `keep_newest`
  // reach the sink: a store of that many lines would evict the older ones
  // before anybody could read them, so they are not even looked at.
  explicit LineSplitter(Sink sink, std::size_t keep_newest = std::numeric_limits<std::size_t>::max())
      : sink_(std::move(sink)), keep_newest_(keep_newest) {}

  // Emits the lines that `bytes` completes.
  void feed(std::span<const char> bytes);

  // End of stream: emits the unterminated rest, if any byte of it was seen.
  void finish();

 private:
  const char* start_of_newest_lines(const char* first_lf, const char* end) const;
  void append(const char* from, const char* to);
  void emit(std::string_view line, bool cut);
  void emit_held_line();
  void drop_line();

  Sink sink_;
  std::size_t keep_newest_;
  // The start of a line that the bytes fed so far have not ended.
  std::string line_;
  // Skipping the rest of a line up to its LF: one cut at the limit, or one
  // memory ran out for.
  bool dropping_ = false;
};

}  // namespace hub
