# Fails when a file of the hub includes against the README's rules:
#   layer           a folder includes one above its own. From the top: http
#                   (transports), api (routes and replies), then api/decode
#                   beside supervision, then os and crypto; the hub's own
#                   top-level headers are shared by all.
#   decode          api/decode includes, of the hub, only its own folder,
#                   the top-level headers and supervision's UTF-8 check.
#   os-crypto       os and crypto include each other.
#   transport-only  a file outside http includes Asio, Beast or nghttp2.
#   system-header   a portable file includes a system header: only os,
#                   crypto and the *_linux, *_posix and *_win32 files may.
#                   A header of the C++ library has no '.' and no '/' in
#                   its name; Boost and nghttp2 are libraries, not the system.
# Every #include is read, indented or inside #if, and a quoted one is
# normalised first: relative to the including file when it is there (as the
# compiler looks first) or starts with '.', else to the hub, so "../x/y.h"
# from os/ counts as x/y.h.
#
# Run as: cmake -DHUB_DIR=<src/service/hub> -P include_direction.cmake
# With -DEXPECT_FAULTS=ON the tree is a fixture instead: each of its files
# names, in lines "// expect: <rule>", the faults it must be reported for,
# and the run fails unless exactly those are found.
cmake_minimum_required(VERSION 3.20)
if(NOT HUB_DIR)
  message(FATAL_ERROR "HUB_DIR is not set")
endif()
get_filename_component(hub "${HUB_DIR}" ABSOLUTE)

# The hub-relative form of a quoted include, or the text itself when it
# leaves the hub.
function(normalised_include out file included)
  get_filename_component(folder "${hub}/${file}" DIRECTORY)
  if(EXISTS "${folder}/${included}" OR included MATCHES "^\\.")
    get_filename_component(path "${folder}/${included}" ABSOLUTE)
  else()
    get_filename_component(path "${hub}/${included}" ABSOLUTE)
  endif()
  file(RELATIVE_PATH relative "${hub}" "${path}")
  set(${out} "${relative}" PARENT_SCOPE)
endfunction()

# The hub's folder that a hub-relative path is in: http, api, api/decode,
# supervision, os, crypto, or "" for the top level and anything else.
function(folder_of out path)
  if(path MATCHES "^api/decode/")
    set(${out} "api/decode" PARENT_SCOPE)
  elseif(path MATCHES "^(http|api|supervision|os|crypto)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# The folders each folder may not include.
set(above_http "")
set(above_api "http")
set(above_api/decode "http;api")
set(above_supervision "http;api;api/decode")
set(above_os "http;api;api/decode;supervision;crypto")
set(above_crypto "http;api;api/decode;supervision;os")
set(above_ "http;api;api/decode;supervision")

file(GLOB_RECURSE hub_files RELATIVE "${hub}" "${hub}/*.h" "${hub}/*.cpp")
list(SORT hub_files)
set(found "")
foreach(file IN LISTS hub_files)
  folder_of(own "${file}")
  set(may_include_system FALSE)
  if(own MATCHES "^(os|crypto)$" OR file MATCHES "_(linux|posix|win32)\\.(h|cpp)$")
    set(may_include_system TRUE)
  endif()
  file(STRINGS "${hub}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]*)[\">].*" "\\1;\\2" parts "${line}")
    list(GET parts 0 delimiter)
    list(GET parts 1 included)
    set(rule "")
    if(delimiter STREQUAL "<")
      if(included MATCHES "^(boost/asio|boost/beast|nghttp2)" AND NOT own STREQUAL "http")
        set(rule "transport-only")
      elseif(NOT included MATCHES "^(boost|nghttp2)/" AND included MATCHES "[./]" AND NOT may_include_system)
        set(rule "system-header")
      endif()
      set(shown "<${included}>")
    else()
      normalised_include(target "${file}" "${included}")
      folder_of(theirs "${target}")
      if(own STREQUAL "api/decode" AND theirs MATCHES "." AND NOT theirs STREQUAL "api/decode"
         AND NOT target STREQUAL "supervision/utf8.h")
        set(rule "decode")
      elseif(own MATCHES "^(os|crypto)$" AND theirs MATCHES "^(os|crypto)$" AND NOT theirs STREQUAL own)
        set(rule "os-crypto")
      elseif(theirs MATCHES "." AND theirs IN_LIST above_${own})
        set(rule "layer")
      endif()
      set(shown "\"${included}\"")
      if(NOT target STREQUAL included)
        string(APPEND shown " (${target})")
      endif()
    endif()
    if(rule)
      list(APPEND found "${file}: ${rule}")
      string(APPEND report "\n  ${file}: ${rule}: includes ${shown}")
    endif()
  endforeach()
endforeach()

if(NOT EXPECT_FAULTS)
  if(found)
    message(FATAL_ERROR "Includes against the hub's rules:${report}")
  endif()
  return()
endif()

set(expected "")
foreach(file IN LISTS hub_files)
  file(STRINGS "${hub}/${file}" expects REGEX "^// expect: ")
  foreach(line IN LISTS expects)
    string(REGEX REPLACE "^// expect: ([a-z-]+).*" "\\1" rule "${line}")
    list(APPEND expected "${file}: ${rule}")
  endforeach()
endforeach()
set(missed "${expected}")
set(unexpected "${found}")
if(found)
  list(REMOVE_ITEM missed ${found})
endif()
if(expected)
  list(REMOVE_ITEM unexpected ${expected})
endif()
if(missed OR unexpected OR NOT expected)
  list(JOIN missed "\n  " missed)
  list(JOIN unexpected "\n  " unexpected)
  message(FATAL_ERROR "The fixture's faults differ from what it expects.\nNot reported:\n  ${missed}\n"
                      "Reported but not expected:\n  ${unexpected}\nAll reported:${report}")
endif()
