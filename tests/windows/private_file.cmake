# Writes files only their owner may read for the Windows tests under Wine,
# which shows them with a DACL of the owner and SYSTEM alone: a file of
# mode 0600 and a copy of the sample core of mode 0700.
# Run as: cmake -DDIR=<data folder> -DCORE=<sample-core.exe> -P private_file.cmake
foreach(variable DIR CORE)
  if(NOT ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()
file(WRITE "${DIR}/private-0600.bin" "abc")
file(CHMOD "${DIR}/private-0600.bin" PERMISSIONS OWNER_READ OWNER_WRITE)
file(COPY_FILE "${CORE}" "${DIR}/private-core-0700.exe")
file(CHMOD "${DIR}/private-core-0700.exe" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
