// Events in the Application event log, under the source the package
// registers; the executable's message table (event_messages.mc) holds the
// texts that the log renders them with.
#include <windows.h>

#include <vector>

#include "events/events.h"
#include "os/win32_layer.h"

namespace hub::events {

namespace {

// Registered once and kept for the process's life: the log closes it when
// the process ends. Null when the registration failed, so every event is
// then dropped.
HANDLE event_source() {
  static const HANDLE source = [] {
    auto name = os::win32::to_wide(EVENT_SOURCE);
    return name ? RegisterEventSourceW(nullptr, name->c_str()) : nullptr;
  }();
  return source;
}

WORD event_type(Severity severity) {
  switch (severity) {
    case Severity::error: return EVENTLOG_ERROR_TYPE;
    case Severity::warning: return EVENTLOG_WARNING_TYPE;
    case Severity::information: return EVENTLOG_INFORMATION_TYPE;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

// The message table's id: the severity in the top two bits, as windmc
// makes it from the message file.
DWORD message_id(Severity severity, EventId id) {
  const DWORD bits = severity == Severity::error ? 3u : severity == Severity::warning ? 2u : 1u;
  return (bits << 30) | static_cast<DWORD>(id);
}

}  // namespace

void write_event(const Event& event) noexcept {
  try {
    const auto definition = definition_of(event.id);
    const HANDLE source = event_source();
    if (!definition || source == nullptr) return;
    std::vector<std::wstring> wide;
    wide.reserve(event.strings.size());
    for (const std::string& text : event.strings) {
      auto converted = os::win32::to_wide(text);
      wide.push_back(converted ? std::move(*converted) : std::wstring(L"?"));
    }
    std::vector<LPCWSTR> pointers;
    for (const std::wstring& text : wide) pointers.push_back(text.c_str());
    ReportEventW(source, event_type(definition->severity), 0, message_id(definition->severity, event.id),
                 nullptr, static_cast<WORD>(pointers.size()), 0, pointers.empty() ? nullptr : pointers.data(),
                 nullptr);
  } catch (...) {
    // Out of memory for the strings: the event is lost, nothing else.
  }
}

}  // namespace hub::events
