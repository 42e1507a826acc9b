# Copies the sample core into a staging folder, made here if it does not
# exist and refused if anyone else could have made or changed it
# (staging_folder.cmake): the tests' folder (with a data folder for their
# files) or the demo core's of scripts/run.
# Run as: cmake -DCORE=<sample-core> -DDIR=<staging folder> [-DNAME=<file name>]
#               [-DDATA=OFF] -P stage_sample_core.cmake
foreach(variable CORE DIR)
  if(NOT ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()
if(NOT NAME)
  set(NAME sample-core)
endif()
if(NOT DEFINED DATA)
  set(DATA ON)
endif()
include("${CMAKE_CURRENT_LIST_DIR}/staging_folder.cmake")
check_staging_folder("${DIR}")
set(mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(MAKE_DIRECTORY "${DIR}")
file(CHMOD "${DIR}" PERMISSIONS ${mode})
if(DATA)
  file(MAKE_DIRECTORY "${DIR}/data")
  file(CHMOD "${DIR}/data" PERMISSIONS ${mode})
  check_staging_folder("${DIR}/data")
else()
  check_staging_folder("${DIR}")
endif()
file(COPY_FILE "${CORE}" "${DIR}/${NAME}" ONLY_IF_DIFFERENT)
file(CHMOD "${DIR}/${NAME}" PERMISSIONS ${mode})
