// The two parameters of a start request.
#pragma once

#include <string>

namespace hub {

struct StartParams {
  std::string path;  // the program file to start, as the client sent it
  std::string arg;   // its single argument, as the client sent it

  bool operator==(const StartParams&) const = default;
};

}  // namespace hub
