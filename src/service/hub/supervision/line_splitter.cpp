#include "supervision/line_splitter.h"

#include <cstring>

#include "supervision/utf8.h"

namespace hub {

void LineSplitter::feed(std::span<const char> bytes) {
  const char* at = bytes.data();
  const char* end = at + bytes.size();
  while (at != end) {
    const char* lf = static_cast<const char*>(std::memchr(at, '\n', end - at));
    if (lf == nullptr) {
      line_.append(at, end);
      return;
    }
    line_.append(at, lf);
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    sink_(utf8_lossy(std::move(line_)));
    line_.clear();
    at = lf + 1;
  }
}

void LineSplitter::finish() {
  if (line_.empty()) return;
  sink_(utf8_lossy(std::move(line_)));
  line_.clear();
}

}  // namespace hub
