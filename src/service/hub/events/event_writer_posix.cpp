// Events on systems without an event log: one line each on standard error,
// which systemd's journal files under the unit with the line's priority.
#include <unistd.h>

#include <cerrno>

#include "events/events.h"

namespace hub::events {

void write_event(const Event& event) noexcept {
  try {
    const std::string line = journal_line(event);
    // One write per line, so that lines of several threads do not mix
    // (a pipe keeps writes of up to PIPE_BUF bytes whole).
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      written += static_cast<std::size_t>(n);
    }
  } catch (...) {
    // Out of memory for the line: the event is lost, nothing else.
  }
}

}  // namespace hub::events
