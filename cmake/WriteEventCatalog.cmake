# Turns the message file into a C++ header: the event ids as an enum and
# each id's severity and text, so that every system writes the texts that
# the Windows message table holds.
# Run as: cmake -DMESSAGES=<file.mc> -DOUTPUT=<header> -P WriteEventCatalog.cmake
if(NOT MESSAGES OR NOT OUTPUT)
  message(FATAL_ERROR "MESSAGES and OUTPUT must be set")
endif()

file(STRINGS "${MESSAGES}" lines)
set(ids "")
set(rows "")
set(id "")
set(in_text FALSE)
foreach(line IN LISTS lines)
  if(in_text)
    if(line STREQUAL ".")
      if(text STREQUAL "" OR severity STREQUAL "" OR name STREQUAL "")
        message(FATAL_ERROR "message ${id} lacks a severity, a name or a text")
      endif()
      string(REPLACE "\\" "\\\\" text "${text}")
      string(REPLACE "\"" "\\\"" text "${text}")
      string(APPEND ids "  ${name} = ${id},\n")
      string(APPEND rows "    {EventId::${name}, Severity::${severity}, \"${text}\"},\n")
      set(in_text FALSE)
      set(id "")
    elseif(NOT text STREQUAL "")
      message(FATAL_ERROR "message ${id} has more than one line of text")
    else()
      set(text "${line}")
    endif()
  elseif(line MATCHES "^MessageId=([0-9]+)$")
    set(id "${CMAKE_MATCH_1}")
    set(severity "")
    set(name "")
    set(text "")
  elseif(line MATCHES "^Severity=(Informational|Warning|Error)$")
    string(TOLOWER "${CMAKE_MATCH_1}" severity)
    if(severity STREQUAL "informational")
      set(severity "information")
    endif()
  elseif(line MATCHES "^SymbolicName=([A-Z0-9_]+)$")
    string(TOLOWER "${CMAKE_MATCH_1}" name)
  elseif(line MATCHES "^Language=" AND NOT id STREQUAL "")
    set(in_text TRUE)
  endif()
endforeach()

set(content "// Made by the build from event_messages.mc; do not edit.
#pragma once

#include <cstdint>

#include \"events/event_definition.h\"

namespace hub::events {

enum class EventId : std::uint16_t {
${ids}};

inline constexpr EventDefinition EVENT_DEFINITIONS[] = {
${rows}};

}  // namespace hub::events
")
# Written only when it changes, so that nothing rebuilds for nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
