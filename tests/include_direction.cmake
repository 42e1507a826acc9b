# Fails when a file of the hub includes a layer above its own. The layers,
# from the top: hub/http (transports), hub/api (routes and replies), then
# hub/api/decode beside Core supervision, then the OS layer and crypto,
# and the events, which include neither Core supervision nor anything
# above it.
# Nothing below hub/http includes Asio, Beast or nghttp2.
# Run as: cmake -DHUB_DIR=<src/service/hub> -P include_direction.cmake
if(NOT HUB_DIR)
  message(FATAL_ERROR "HUB_DIR is not set")
endif()

file(GLOB_RECURSE hub_files RELATIVE "${HUB_DIR}" "${HUB_DIR}/*.h" "${HUB_DIR}/*.cpp")
set(faults "")
foreach(file IN LISTS hub_files)
  if(file MATCHES "^http/")
    continue()
  elseif(file MATCHES "^api/decode/")
    set(refused "^(http|api)/")
    set(allowed "^api/decode/")
  elseif(file MATCHES "^api/")
    set(refused "^http/")
    set(allowed "")
  elseif(file MATCHES "^(os|crypto|events)/")
    set(refused "^(http|api|supervision)/")
    set(allowed "")
  else()
    set(refused "^(http|api)/")
    set(allowed "")
  endif()
  file(STRINGS "${HUB_DIR}/${file}" includes REGEX "^#include [\"<]")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include [\"<]([^\">]*)[\">].*" "\\1" included "${line}")
    if(line MATCHES "^#include <")
      if(included MATCHES "^(boost/asio|boost/beast|nghttp2)")
        string(APPEND faults "\n  ${file} includes <${included}>")
      endif()
    elseif(included MATCHES "${refused}" AND NOT (allowed AND included MATCHES "${allowed}"))
      string(APPEND faults "\n  ${file} includes ${included}")
    endif()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "Includes against the layer order:${faults}")
endif()
