# Checks that the shared library exports only the names of its interface.
# Run as: cmake -DLIBRARY=<path to libxantnlm.so> -P check_exports.cmake
if(NOT LIBRARY OR NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "LIBRARY must name the shared library (got '${LIBRARY}')")
endif()
find_program(NM NAMES nm)
if(NOT NM)
  message(FATAL_ERROR "nm is needed to list the exported symbols")
endif()
execute_process(COMMAND ${NM} -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}: ${errors}")
endif()

# The interface: exported functions and variables, the mangled static
# member NLMDB::gNLMDB, and the symbols every ELF shared object defines.
set(allowed_patterns
  "^Xant[A-Za-z0-9_]*$"
  "^Host[A-Za-z0-9_]*$"
  "^(errStr|permStr|InvalidPID|GetElapsedMilliSeconds|nlm_yield|nlm_sleep)$"
  "^(NLMDebug|NLMDebugger)$"
  "^(gPID|gPrefsFile|gNLMDebugFile|gNLMDebugFlag|fDB)$"
  "^_ZN5NLMDB6gNLMDBE$"
  "^(_init|_fini|_edata|_end|__bss_start)$")

# The entry points of xantctl (src/diag/ToolEntry.h), in their own version
# node XANTNLM_PRIVATE, and the names of the version nodes, which nm lists
# as absolute symbols.
list(APPEND allowed_patterns "^xant_private_[a-z_]+$" "^XANTNLM_[A-Z0-9_.]+$")

string(REPLACE "\n" ";" lines "${listing}")
set(unexpected "")
set(count 0)
foreach(line IN LISTS lines)
  # "<address> <type> <name>"; names may carry a version ("name@@VERSION").
  if(NOT line MATCHES "^[0-9a-fA-F]* *[A-Za-z] +([^ ]+)$")
    continue()
  endif()
  string(REGEX REPLACE "@.*$" "" name "${CMAKE_MATCH_1}")
  math(EXPR count "${count} + 1")
  set(ok FALSE)
  foreach(pattern IN LISTS allowed_patterns)
    if(name MATCHES "${pattern}")
      set(ok TRUE)
      break()
    endif()
  endforeach()
  if(NOT ok)
    list(APPEND unexpected "${name}")
  endif()
endforeach()

if(count EQUAL 0)
  message(FATAL_ERROR "no exported symbols found in ${LIBRARY}")
endif()
if(unexpected)
  list(JOIN unexpected "\n  " shown)
  message(FATAL_ERROR "${LIBRARY} exports names outside its interface:\n  ${shown}")
endif()
message(STATUS "${count} exported names, all in the interface")
