#include "supervision/line_splitter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "supervision/utf8.h"

namespace hub {

void LineSplitter::feed(std::span<const char> bytes) {
  const char* at = bytes.data();
  const char* end = at + bytes.size();
  while (at != end) {
    const char* lf = static_cast<const char*>(std::memchr(at, '\n', end - at));
    if (lf == nullptr) {
      append(at, end);
      return;
    }
    append(at, lf);
    at = lf + 1;
    if (dropping_) {
      // The line that was cut or memory ran out for ends here; the next one
      // is whole.
      dropping_ = false;
      continue;
    }
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    emit(line_.size() > LOG_LINE_LIMIT);
  }
}

void LineSplitter::finish() {
  if (line_.empty() || dropping_) return;
  emit(line_.size() > LOG_LINE_LIMIT);
}

void LineSplitter::append(const char* from, const char* to) {
  if (dropping_) return;
  // One byte past the limit is held, so that a CR before the LF does not
  // make a line of exactly the limit a cut one. Past that the line is cut
  // now, and what follows is never stored.
  const std::size_t room = LOG_LINE_LIMIT + 1 - line_.size();
  const std::size_t count = static_cast<std::size_t>(to - from);
  try {
    line_.append(from, std::min(count, room));
  } catch (const std::bad_alloc&) {
    drop_line();
    return;
  }
  if (count > room) {
    emit(true);
    dropping_ = true;
  }
}

void LineSplitter::emit(bool cut) {
  try {
    if (cut) line_.resize(utf8_cut_point(line_, LOG_LINE_LIMIT));
    std::string text = utf8_lossy(std::move(line_));
    // Repair can lengthen a line: each invalid byte becomes three.
    if (text.size() > LOG_LINE_LIMIT) {
      text.resize(utf8_cut_point(text, LOG_LINE_LIMIT));
      cut = true;
    }
    if (cut) text += LOG_LINE_CUT_MARKER;
    sink_(std::move(text));
  } catch (const std::bad_alloc&) {
    // No memory for this line's entry: it is lost, the next is tried.
  }
  line_.clear();
}

void LineSplitter::drop_line() {
  std::string().swap(line_);
  dropping_ = true;
}

}  // namespace hub
