cmake_policy(SET CMP0057 NEW)  # if(IN_LIST) in script mode
# Checks that the shared library binds its own names to itself: none of its
# dynamic relocations (JUMP_SLOT and GLOB_DAT entries, which the dynamic
# linker may fill with another object's definition) names a symbol that the
# library defines, so that a program defining GetElapsedMilliSeconds,
# nlm_yield, gPID or any other exported name changes nothing inside it.
# Run as: cmake -DLIBRARY=<libxantnlm.so> -P check_self_binding.cmake
if(NOT LIBRARY OR NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "LIBRARY must name the shared library (got '${LIBRARY}')")
endif()
find_program(NM NAMES nm)
find_program(READELF NAMES readelf)
if(NOT NM OR NOT READELF)
  message(FATAL_ERROR "nm and readelf are needed to read the library's symbols and relocations")
endif()
execute_process(COMMAND ${NM} -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE defined RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}: ${errors}")
endif()
execute_process(COMMAND ${READELF} -rW "${LIBRARY}"
  OUTPUT_VARIABLE relocations RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}: ${errors}")
endif()

set(own "")
string(REPLACE "\n" ";" lines "${defined}")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] +([^ @]+)")
    list(APPEND own "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(LENGTH own count)
if(count EQUAL 0)
  message(FATAL_ERROR "no defined symbols found in ${LIBRARY}")
endif()

# "<offset> <info> <type> <value> <name>[@version] + <addend>"
set(bound_elsewhere "")
set(named 0)
string(REPLACE "\n" ";" lines "${relocations}")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[0-9a-fA-F]+ +[0-9a-fA-F]+ +([A-Z0-9_]+) +[0-9a-fA-F]+ +([^ @]+)")
    continue()
  endif()
  math(EXPR named "${named} + 1")
  set(name "${CMAKE_MATCH_2}")
  if(name IN_LIST own)
    list(APPEND bound_elsewhere "${name} (${CMAKE_MATCH_1})")
  endif()
endforeach()
if(named EQUAL 0)
  message(FATAL_ERROR "no relocation naming a symbol found in ${LIBRARY}: the listing changed?")
endif()
if(bound_elsewhere)
  list(REMOVE_DUPLICATES bound_elsewhere)
  list(JOIN bound_elsewhere "\n  " shown)
  message(FATAL_ERROR "${LIBRARY} reaches names it defines through the dynamic linker:\n  ${shown}")
endif()
message(STATUS "${named} relocations naming symbols, none of the ${count} the library defines")
