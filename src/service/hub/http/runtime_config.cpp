/*
 * Takes the worker count from the environment, else from the processor count.
 */
#include "http/runtime_config.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace hub {

std::size_t worker_thread_count(std::size_t logical_processors) {
  if (const char* text = std::getenv(WORKER_THREADS_ENV)) {
    std::string_view value(text);
    std::size_t count = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
    // For "8x" the parse yields 8 but stops at the x, so the end check rejects it.
    if (ec == std::errc() && end == value.data() + value.size() && count >= 1 && count <= 1024) return count;
  }
  return logical_processors == 0 ? 1 : logical_processors;
}

}  // namespace hub
