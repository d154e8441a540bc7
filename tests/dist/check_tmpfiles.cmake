# Runs systemd-tmpfiles on the entry under a scratch root and checks that it
# made the database's folder, mode 0755.
# Run as: cmake -DTMPFILES=<systemd-tmpfiles> -DENTRY=<conf> -DROOT=<scratch>
#               -DFOLDER=<folder> -P check_tmpfiles.cmake
file(REMOVE_RECURSE "${ROOT}")
file(MAKE_DIRECTORY "${ROOT}")
execute_process(COMMAND ${TMPFILES} --create "--root=${ROOT}" "${ENTRY}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "systemd-tmpfiles failed on ${ENTRY}: ${output}${errors}")
endif()
if(NOT IS_DIRECTORY "${ROOT}${FOLDER}")
  message(FATAL_ERROR "${ENTRY} made no folder ${FOLDER}")
endif()
execute_process(COMMAND stat -c %a "${ROOT}${FOLDER}" OUTPUT_VARIABLE mode
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT mode STREQUAL "755")
  message(FATAL_ERROR "${FOLDER} has mode ${mode}, not 755")
endif()
file(REMOVE_RECURSE "${ROOT}")
message(STATUS "${ENTRY} makes ${FOLDER}, mode 755")
