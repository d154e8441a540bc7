# Checks the names the shared library exports: exactly its interface, each
# under the version node XANTNLM_1.0 or, for a name a later version added,
# that version's node as its default, and every name that the headers mark
# XANT_EXPORT among them. The names that 1.1 added were exported under
# XANTNLM_1.0 by the 1.1 library: each must keep that binding too, beside
# its default one (src/api/XantCompatNames.cpp).
# Run as: cmake -DLIBRARY=<libxantnlm.so> -DINCLUDE_DIR=<include> -P check_exports.cmake
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST) in script mode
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

set(version "XANTNLM_1.0")
# The names added after 1.0, each with the node of the version that added it.
set(later_names XantByteRangeLockWait XantCancelWait XantStatusName XantLastError XantVersion
    XantSessionLostFD)
set(later_nodes XANTNLM_1.1 XANTNLM_1.1 XANTNLM_1.1 XANTNLM_1.1 XANTNLM_1.1 XANTNLM_1.2)
set(later_nodes_defined "")
# The later names that also keep an older binding, and that binding.
set(kept_names XantByteRangeLockWait XantCancelWait XantStatusName XantLastError XantVersion)
set(kept_node XANTNLM_1.0)
set(kept_found "")
# The interface, and the symbols every ELF shared object defines (which
# carry no version of ours).
set(allowed_patterns
  "^Xant[A-Za-z0-9_]*$"
  "^Host[A-Za-z0-9_]*$"
  "^(errStr|permStr|InvalidPID|GetElapsedMilliSeconds|nlm_yield|nlm_sleep)$"
  "^(NLMDebug|NLMDebugger)$"
  "^(gPID|gPrefsFile|gNLMDebugFile|gNLMDebugFlag|fDB)$")
set(unversioned_patterns "^(_init|_fini|_edata|_end|__bss_start)$")

# The entry points of xantctl (src/startup/ToolEntry.h), in their own version
# node XANTNLM_PRIVATE.
list(APPEND allowed_patterns "^xant_private_[a-z_]+$")

string(REPLACE "\n" ";" lines "${listing}")
set(unexpected "")
set(unversioned "")
set(exported "")
set(version_defined FALSE)
foreach(line IN LISTS lines)
  # "<address> <type> <name>[@@VERSION]", or "<name>@VERSION" for a binding
  # that is not the default one.
  if(NOT line MATCHES "^[0-9a-fA-F]* *[A-Za-z] +([^ @]+)((@@?)([^ ]+))?$")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(node "${CMAKE_MATCH_4}")
  if(CMAKE_MATCH_3 STREQUAL "@")
    # Only the kept bindings of the 1.1 names are not defaults.
    if(name IN_LIST kept_names AND node STREQUAL kept_node)
      list(APPEND kept_found "${name}")
    else()
      list(APPEND unversioned "${name}@${node} (an older binding kept for no reason)")
    endif()
    continue()
  endif()
  # The version node itself is listed as an absolute symbol.
  if(name STREQUAL version)
    set(version_defined TRUE)
    continue()
  endif()
  if(name STREQUAL "XANTNLM_PRIVATE")
    continue()
  endif()
  if(name IN_LIST later_nodes)
    list(APPEND later_nodes_defined "${name}")
    continue()
  endif()
  if(name MATCHES "${unversioned_patterns}")
    continue()
  endif()
  set(ok FALSE)
  foreach(pattern IN LISTS allowed_patterns)
    if(name MATCHES "${pattern}")
      set(ok TRUE)
      break()
    endif()
  endforeach()
  if(NOT ok)
    list(APPEND unexpected "${name}")
  elseif(name MATCHES "^xant_private_")
    # The tool's entry points live in their own node, never in the interface's.
    if(NOT node STREQUAL "XANTNLM_PRIVATE")
      list(APPEND unversioned "${name}@${node}")
    endif()
  elseif(name IN_LIST later_names)
    list(FIND later_names "${name}" at)
    list(GET later_nodes ${at} expected_node)
    if(NOT node STREQUAL expected_node)
      list(APPEND unversioned "${name}@${node} (not @${expected_node})")
    endif()
  elseif(NOT node STREQUAL version)
    list(APPEND unversioned "${name}@${node}")
  endif()
  list(APPEND exported "${name}")
endforeach()

list(LENGTH exported count)
if(count EQUAL 0)
  message(FATAL_ERROR "no exported symbols found in ${LIBRARY}")
endif()
if(unexpected)
  list(JOIN unexpected "\n  " shown)
  message(FATAL_ERROR "${LIBRARY} exports names outside its interface:\n  ${shown}")
endif()
if(NOT version_defined)
  message(FATAL_ERROR "${LIBRARY} defines no version node ${version}")
endif()
foreach(node IN LISTS later_nodes)
  if(NOT node IN_LIST later_nodes_defined)
    message(FATAL_ERROR "${LIBRARY} defines no version node ${node}")
  endif()
endforeach()
foreach(name IN LISTS kept_names)
  if(NOT name IN_LIST kept_found)
    list(APPEND unversioned "${name}@${kept_node} (the binding of programs linked against 1.1)")
  endif()
endforeach()
if(unversioned)
  list(JOIN unversioned "\n  " shown)
  message(FATAL_ERROR "${LIBRARY} exports names without the version ${version}:\n  ${shown}")
endif()

# Every name the headers declare with XANT_EXPORT (functions and variables).
set(HEADERS "")
if(INCLUDE_DIR)
  file(GLOB HEADERS "${INCLUDE_DIR}/*.h")
  if(NOT HEADERS)
    message(FATAL_ERROR "no headers in INCLUDE_DIR '${INCLUDE_DIR}'")
  endif()
endif()
set(missing "")
set(declared 0)
foreach(header IN LISTS HEADERS)
  file(READ "${header}" text)
  string(REGEX MATCHALL "XANT_EXPORT[^;(\n/]*[ *]([A-Za-z_][A-Za-z0-9_]*) *[;(]" declarations
         "${text}")
  # A match's closing ";" splits the list, so the name may end an element.
  foreach(declaration IN LISTS declarations)
    string(REGEX REPLACE "^.*[ *]([A-Za-z_][A-Za-z0-9_]*) *[;(]?$" "\\1" name "${declaration}")
    # The macro's own definition (__attribute__((visibility...))).
    if(name MATCHES "^__")
      continue()
    endif()
    math(EXPR declared "${declared} + 1")
    if(NOT name IN_LIST exported)
      list(APPEND missing "${name}")
    endif()
  endforeach()
endforeach()
if(HEADERS AND declared EQUAL 0)
  message(FATAL_ERROR "no XANT_EXPORT declarations found in ${HEADERS}")
endif()
if(missing)
  list(REMOVE_DUPLICATES missing)
  list(JOIN missing "\n  " shown)
  message(FATAL_ERROR "${LIBRARY} does not export names its headers declare:\n  ${shown}")
endif()
message(STATUS "${count} exported names, all in the interface under ${version} "
               "or their version's node (${later_nodes}); "
               "${declared} declarations of the headers all exported")
