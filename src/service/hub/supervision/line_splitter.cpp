#include "supervision/line_splitter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "supervision/utf8.h"

namespace hub {

namespace {

// A held line start keeps its storage for the next one unless it grew past
// this (a long line once would otherwise pin up to 64 KiB per reader).
constexpr std::size_t HELD_LINE_CAPACITY = 4096;

const char* last_lf_in(const char* from, const char* to) {
#ifdef __GLIBC__
  return static_cast<const char*>(memrchr(from, '\n', static_cast<std::size_t>(to - from)));
#else
  while (to != from)
    if (*--to == '\n') return to;
  return nullptr;
#endif
}

}  // namespace

void LineSplitter::feed(std::span<const char> bytes) {
  const char* at = bytes.data();
  const char* end = at + bytes.size();
  const char* lf = static_cast<const char*>(std::memchr(at, '\n', bytes.size()));
  if (lf == nullptr) {
    append(at, end);
    return;
  }
  if (const char* newest = start_of_newest_lines(lf, end)) {
    // Everything before `newest` is lines that the newer ones replace.
    line_.clear();
    dropping_ = false;
    at = newest;
    lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
  }
  while (lf != nullptr) {
    const std::size_t length = static_cast<std::size_t>(lf - at);
    if (line_.empty() && !dropping_ && length <= LOG_LINE_LIMIT) {
      // A whole line in this read: taken from where it lies.
      std::string_view line(at, length);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      emit(line, false);
    } else {
      append(at, lf);
      if (dropping_) {
        // The line that was cut or memory ran out for ends here; the next
        // one is whole.
        dropping_ = false;
      } else {
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        emit_held_line();
      }
    }
    at = lf + 1;
    lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
  }
  append(at, end);
}

void LineSplitter::finish() {
  if (line_.empty() || dropping_) return;
  emit_held_line();
}

// Where the newest keep_newest_ lines that end in [first_lf, end) begin, or
// nullptr when no more lines than that end there.
const char* LineSplitter::start_of_newest_lines(const char* first_lf, const char* end) const {
  if (keep_newest_ == std::numeric_limits<std::size_t>::max()) return nullptr;
  const char* before = end;
  for (std::size_t seen = 0; seen <= keep_newest_; ++seen) {
    const char* lf = last_lf_in(first_lf, before);
    if (lf == nullptr) return nullptr;
    before = lf;
  }
  return before + 1;
}

void LineSplitter::append(const char* from, const char* to) {
  if (dropping_ || from == to) return;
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
    emit_held_line();
    dropping_ = true;
  }
}

void LineSplitter::emit_held_line() {
  emit(line_, line_.size() > LOG_LINE_LIMIT);
  if (line_.capacity() > HELD_LINE_CAPACITY)
    std::string().swap(line_);
  else
    line_.clear();
}

void LineSplitter::emit(std::string_view line, bool cut) {
  try {
    if (!cut && is_valid_utf8(line)) {
      sink_(line);
      return;
    }
    std::string text = utf8_lossy(std::string(line.substr(0, utf8_cut_point(line, LOG_LINE_LIMIT))));
    // Repair can lengthen a line: each invalid byte becomes three.
    if (text.size() > LOG_LINE_LIMIT) {
      text.resize(utf8_cut_point(text, LOG_LINE_LIMIT));
      cut = true;
    }
    if (cut) text += LOG_LINE_CUT_MARKER;
    sink_(text);
  } catch (const std::bad_alloc&) {
    // No memory for this line's entry: it is lost, the next is tried.
  }
}

void LineSplitter::drop_line() {
  std::string().swap(line_);
  dropping_ = true;
}

}  // namespace hub
