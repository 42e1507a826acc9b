#include "supervision/line_splitter.h"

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
      // The line that memory ran out for ends here; the next one is whole.
      dropping_ = false;
      continue;
    }
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    emit();
  }
}

void LineSplitter::finish() {
  if (line_.empty() || dropping_) return;
  emit();
}

void LineSplitter::append(const char* from, const char* to) {
  if (dropping_) return;
  try {
    line_.append(from, to);
  } catch (const std::bad_alloc&) {
    drop_line();
  }
}

void LineSplitter::emit() {
  try {
    sink_(utf8_lossy(std::move(line_)));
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
