// Turns a byte stream into log lines: a line ends at LF, which is removed
// together with one CR before it; invalid UTF-8 is repaired. A line longer
// than LOG_LINE_LIMIT is cut there and marked, and the rest of it, up to
// its LF, is dropped as it comes.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace hub {

// The most bytes of one line that are kept (after repair), on a character
// boundary; a longer line keeps them, followed by LOG_LINE_CUT_MARKER.
inline constexpr std::size_t LOG_LINE_LIMIT = 64 * 1024;
inline constexpr char LOG_LINE_CUT_MARKER[] = " [line cut at 64 KiB]";

class LineSplitter {
 public:
  using Sink = std::function<void(std::string line)>;

  explicit LineSplitter(Sink sink) : sink_(std::move(sink)) {}

  // Emits every line that `bytes` completes.
  void feed(std::span<const char> bytes);

  // End of stream: emits the unterminated rest, if any byte of it was seen.
  void finish();

 private:
  void append(const char* from, const char* to);
  void emit(bool cut);
  void drop_line();

  Sink sink_;
  std::string line_;
  // Skipping the rest of a line up to its LF: one cut at the limit, or one
  // memory ran out for.
  bool dropping_ = false;
};

}  // namespace hub
