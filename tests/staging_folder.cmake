# The tests' staging folder may only be one that nobody but root or whoever
# builds could have made or can change: the service starts a core only from
# such a folder chain, and a folder that another user made first (its name
# is predictable) would hand them root's sample core.

# Fails unless `path` is a real folder (not a link) owned by root or by
# `builder` that neither its group nor others may write, sticky or not.
function(check_staging_chain_folder folder path builder)
  execute_process(COMMAND stat -c "%u %a %F" "${path}" OUTPUT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed OR NOT status MATCHES "^([0-9]+) ([0-7]*([0-7][0-7])) (.*)$")
    message(FATAL_ERROR "Cannot read the status of ${path}")
  endif()
  set(owner "${CMAKE_MATCH_1}")
  set(mode "${CMAKE_MATCH_2}")
  set(group_and_other "${CMAKE_MATCH_3}")
  set(type "${CMAKE_MATCH_4}")
  set(reason "")
  if(NOT type STREQUAL "directory")
    set(reason "it is not a folder (${type})")
  elseif(NOT owner STREQUAL "0" AND NOT owner STREQUAL "${builder}")
    set(reason "it belongs to user ${owner}, who may have made it first")
  elseif(group_and_other MATCHES "[2367]")
    set(reason "its group or others may write it (mode ${mode})")
  endif()
  if(reason)
    message(FATAL_ERROR "The tests' staging folder ${folder} is refused: ${path}: ${reason}. "
                        "Remove it, or set VELTRIN_TEST_STAGING_DIR to a folder below root's folders.")
  endif()
endfunction()

# Checks every folder from / down to `folder` that exists.
function(check_staging_folder folder)
  execute_process(COMMAND id -u OUTPUT_VARIABLE builder OUTPUT_STRIP_TRAILING_WHITESPACE)
  check_staging_chain_folder("${folder}" "/" "${builder}")
  string(REPLACE "/" ";" parts "${folder}")
  set(path "")
  foreach(part IN LISTS parts)
    if(part STREQUAL "")
      continue()
    endif()
    string(APPEND path "/${part}")
    if(NOT EXISTS "${path}" AND NOT IS_SYMLINK "${path}")
      break()
    endif()
    check_staging_chain_folder("${folder}" "${path}" "${builder}")
  endforeach()
endfunction()
