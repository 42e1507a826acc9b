/*
 * Formats the current UTC time into a per-thread buffer and returns a view of it, rebuilding the
 * text only when the second has changed, so threads share nothing and need no lock.
 */
#include "http/http_date.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace hub {

std::string_view http_date_now() {
  // No present-day time equals -1, so a thread's first call formats.
  thread_local std::time_t cached_second = -1;
  thread_local std::array<char, 32> text{};
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    // strftime's %a and %b follow the locale; the header wants English.
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // With a four-digit year the text is 29 characters, as in "Sun, 06 Nov 1994 08:49:37 GMT"
    // (tm_mon 10, tm_year 94), and fits the 32 with its terminator, which the returned length
    // leaves out.
    length = static_cast<std::size_t>(std::snprintf(
        text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
        months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec));
    cached_second = now;
  }
  return {text.data(), length};
}

}  // namespace hub
