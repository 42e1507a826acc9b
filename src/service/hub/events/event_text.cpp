// The portable part of the events: finding a message and putting the
// strings in.
#include <algorithm>
#include <cstdio>

#include "events/events.h"

namespace hub::events {

namespace {

void append_one_line(std::string& out, std::string_view text) {
  for (const char c : text) {
    // Where char is signed, a byte from 0x80 up would compare as negative and be escaped; as
    // unsigned it passes through, which keeps UTF-8 text whole.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      // Holds the backslash, the x, two hex digits and the terminating null: a newline becomes
      // \x0a.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
}

char priority_of(Severity severity) {
  switch (severity) {
    case Severity::error: return '3';
    case Severity::warning: return '4';
    case Severity::information: return '6';
  }
  return '6';
}

}  // namespace

std::optional<EventDefinition> definition_of(EventId id) {
  const auto* found = std::find_if(std::begin(EVENT_DEFINITIONS), std::end(EVENT_DEFINITIONS),
                                   [id](const EventDefinition& entry) { return entry.id == id; });
  if (found == std::end(EVENT_DEFINITIONS)) return std::nullopt;
  return *found;
}

std::string render(const Event& event) {
  const auto definition = definition_of(event.id);
  if (!definition) return "event without a message";
  const std::string_view text = definition->text;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A % that ends the text has no number after it and is copied as it is.
    if (text[i] != '%' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    // %N (1 to 99) is the Nth string; a missing one is left empty.
    std::size_t end = i + 1;
    std::size_t number = 0;
    // Stops after two digits, so %123 gives string 12 followed by a plain 3.
    while (end < text.size() && end < i + 3 && text[end] >= '0' && text[end] <= '9')
      number = number * 10 + static_cast<std::size_t>(text[end++] - '0');
    if (end == i + 1) {
      out += text[i];
      continue;
    }
    // Strings count from 1, so %0 adds nothing. Only the strings are escaped; the message's own
    // text is copied unchanged.
    if (number >= 1 && number <= event.strings.size()) append_one_line(out, event.strings[number - 1]);
    // The loop's ++i then lands on the first character after the number.
    i = end - 1;
  }
  return out;
}

std::string journal_line(const Event& event) {
  const auto definition = definition_of(event.id);
  // An id without a definition is still written, at error priority: id 7 would give "<3>event 7:
  // event without a message".
  const Severity severity = definition ? definition->severity : Severity::error;
  std::string line = "<";
  line += priority_of(severity);
  line += ">event " + std::to_string(static_cast<unsigned>(event.id)) + ": " + render(event) + "\n";
  return line;
}

EventWriter system_writer() {
  return [](const Event& event) { write_event(event); };
}

}  // namespace hub::events
