# Copies the sample core into the tests' staging folder, which the service's
# placement rules accept wherever the build folder is: the folder and its
# data folder belong to whoever runs the tests and only they may write them.
# Run as: cmake -DCORE=<sample-core> -DDIR=<staging folder> -P stage_sample_core.cmake
foreach(variable CORE DIR)
  if(NOT ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()
set(mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(MAKE_DIRECTORY "${DIR}/data")
file(CHMOD "${DIR}" "${DIR}/data" PERMISSIONS ${mode})
file(COPY_FILE "${CORE}" "${DIR}/sample-core" ONLY_IF_DIFFERENT)
file(CHMOD "${DIR}/sample-core" PERMISSIONS ${mode})
