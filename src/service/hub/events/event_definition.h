// What the message file says of each event, as the generated catalog holds it.
#pragma once

#include <cstdint>
#include <string_view>

namespace hub::events {

// The ids, listed in event_messages.mc; the build completes the enum.
enum class EventId : std::uint16_t;

enum class Severity { error, warning, information };

struct EventDefinition {
  EventId id;
  Severity severity;
  // One line; %1, %2, ... stand for the event's strings.
  std::string_view text;
};

}  // namespace hub::events
