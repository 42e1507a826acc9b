// The name under which the service control manager knows this service.
#pragma once

#include <string_view>

namespace windows_host {

inline constexpr std::string_view SERVICE_NAME = "VeltrinHelperService";

}  // namespace windows_host
