// Turns a byte stream into log lines: a line ends at LF, which is removed
// together with one CR before it; invalid UTF-8 is repaired.
#pragma once

#include <functional>
#include <span>
#include <string>

namespace hub {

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
  void emit();
  void drop_line();

  Sink sink_;
  std::string line_;
  bool dropping_ = false;  // skipping the rest of a line memory ran out for
};

}  // namespace hub
