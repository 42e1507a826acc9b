// hub/events: what the service tells administrators, where they look: the
// Application event log on Windows, standard error (and so the journal) on
// the other systems. Used by every layer of the hub and by the hosts; it
// includes nothing of the hub but the OS layer.
//
// This header: an event (a fixed id and its strings), its texts and the
// writer.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event_catalog.h"

namespace hub::events {

// The source the events are written under: the service's name, which the
// package registers in the Application log.
inline constexpr std::string_view EVENT_SOURCE = "VeltrinHelperService";

struct Event {
  EventId id{};
  // The texts for %1, %2, ... of the event's message.
  std::vector<std::string> strings;

  Event() = default;
  Event(EventId event_id, std::initializer_list<std::string> texts) : id(event_id), strings(texts) {}
};

// The message file's entry for `id`; nothing for an id it does not hold.
std::optional<EventDefinition> definition_of(EventId id);

// The event's message with its strings put in. A control character in a
// string is written as \xHH, so that the text stays one line.
std::string render(const Event& event);

// The line written on standard error where there is no event log:
// "<N>event <id>: <message>\n", N being the sd-daemon priority (3 error,
// 4 warning, 6 information), so that the journal files it by severity.
std::string journal_line(const Event& event);

// How an event is written; tests record them instead.
using EventWriter = std::function<void(const Event&)>;

// Writes the event with the system's means. A failure to write is
// ignored: it changes nothing else the service does.
void write_event(const Event& event) noexcept;

// The system writer, as an EventWriter.
EventWriter system_writer();

}  // namespace hub::events
