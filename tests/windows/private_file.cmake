# Writes a file only its owner may read (mode 0600) for the Windows tests
# under Wine. Run as: cmake -DFILE=<path> -P private_file.cmake
if(NOT FILE)
  message(FATAL_ERROR "FILE is not set")
endif()
file(WRITE "${FILE}" "abc")
file(CHMOD "${FILE}" PERMISSIONS OWNER_READ OWNER_WRITE)
