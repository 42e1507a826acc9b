// The date header value (IMF-fixdate), formatted at most once a second per
// thread.
#pragma once

#include <string_view>

namespace hub {

// Valid until the calling thread asks again.
std::string_view http_date_now();

}  // namespace hub
