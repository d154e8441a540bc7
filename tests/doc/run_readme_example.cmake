# Runs the README's example in a folder of its own, on a database of its
# own (named by a preferences file through XANT_PREFS), and compares what it
# prints with the output the README shows.
# Run as: cmake -DEXE=<program> -DEXPECTED=<out.txt> -DWORK=<folder>
#         -P run_readme_example.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/prefs.plist"
  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
  "  <key>DB_Location</key><string>${WORK}/nlm.db</string>\n"
  "  <key>DB_INIT_SIZE</key><integer>65536</integer>\n"
  "  <key>DB_HASH_TABLE_MAX</key><integer>64</integer>\n"
  "  <key>DB_PROC_TABLE_MAX</key><integer>8</integer>\n"
  "</dict>\n</plist>\n")
set(ENV{XANT_PREFS} "${WORK}/prefs.plist")
execute_process(COMMAND "${EXE}" WORKING_DIRECTORY "${WORK}" TIMEOUT 60
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
file(READ "${EXPECTED}" expected)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "the README's example ended with ${status}:\n${output}${errors}")
endif()
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "the README's example printed\n${output}${errors}"
                      "where the README shows\n${expected}")
endif()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "the README's example printed what the README shows")
