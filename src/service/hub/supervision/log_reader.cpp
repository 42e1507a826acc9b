#include "supervision/log_reader.h"

#include <memory>
#include <vector>

#include "supervision/line_splitter.h"

namespace hub {

void run_log_reader(os::Handle pipe, LogBuffer& logs) {
  LineSplitter lines([&logs](std::string_view line) { logs.push_log_line(line); }, LOG_CAPACITY);
  std::vector<std::byte> buffer(LOG_READ_CHUNK);
  for (;;) {
    auto read = os::read_some(pipe, buffer);
    if (!read) return;  // the bytes of an unfinished line are dropped
    if (*read == 0) break;
    lines.feed({reinterpret_cast<const char*>(buffer.data()), *read});
  }
  lines.finish();
}

os::Result<void> start_log_reader(os::Handle pipe, LogBuffer& logs, const ThreadStarter& start_thread,
                                  std::function<void()> after_end) {
  // The pipe travels in a shared_ptr because std::function must be copyable.
  auto owned = std::make_shared<os::Handle>(std::move(pipe));
  return start_thread([owned, &logs, after_end = std::move(after_end)] {
    run_log_reader(std::move(*owned), logs);
    if (after_end) after_end();
  });
}

}  // namespace hub
