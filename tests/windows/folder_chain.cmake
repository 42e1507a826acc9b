# Makes copies of the sample core below folders of the shapes the Windows
# placement check must judge, for the run under Wine, which shows a folder's
# owner and DACL from its Unix owner and mode:
#   chain/plain/vendor/core.exe    below a 0755 folder (started)
#   chain/sticky/vendor/core.exe   below a 1777 folder: Everyone may add and delete
#   chain/foreign/vendor/core.exe  below a folder of another Unix user (made only
#                                  where this may chown, so as root)
#   chain/to-deep/core.exe         a link to a folder whose real path is longer
#                                  than MAX_PATH
# Every vendor folder is 0755 and this user's.
# Run as: cmake -DDIR=<data folder> -DCORE=<sample-core.exe> -P folder_chain.cmake
foreach(variable DIR CORE)
  if(NOT ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()
set(chain "${DIR}/chain")
file(REMOVE_RECURSE "${chain}")
set(dir_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
foreach(name plain sticky foreign)
  file(MAKE_DIRECTORY "${chain}/${name}/vendor")
  file(CHMOD "${chain}/${name}" "${chain}/${name}/vendor" DIRECTORY_PERMISSIONS ${dir_mode})
  file(COPY_FILE "${CORE}" "${chain}/${name}/vendor/core.exe")
endforeach()
execute_process(COMMAND chmod 1777 "${chain}/sticky" RESULT_VARIABLE sticky)
if(NOT sticky EQUAL 0)
  message(FATAL_ERROR "chmod 1777 failed")
endif()
# A user id no account on this machine is likely to have: the folder is
# then another user's whoever runs the tests.
execute_process(COMMAND chown 64023 "${chain}/foreign" RESULT_VARIABLE foreign ERROR_QUIET)
if(NOT foreign EQUAL 0)
  file(REMOVE_RECURSE "${chain}/foreign")
endif()
set(deep "${chain}/deep")
foreach(level RANGE 5)
  string(REPEAT "d" 60 name)
  set(deep "${deep}/${name}")
endforeach()
file(MAKE_DIRECTORY "${deep}")
file(COPY_FILE "${CORE}" "${deep}/core.exe")
file(CREATE_LINK "${deep}" "${chain}/to-deep" SYMBOLIC)
