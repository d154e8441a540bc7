# Checks how the etcd back end is linked: libxantnlm.so needs neither gRPC nor
# protobuf (a program on the file back end loads none of them), and the
# module libxantnlm-etcd.so exports exactly its two entry points, so that
# none of the library's own code that it carries stands in for a name of
# libxantnlm.so or of the program.
# Run as: cmake -DLIBRARY=<libxantnlm.so> -DMODULE=<libxantnlm-etcd.so> -P check_module.cmake
foreach(file LIBRARY MODULE)
  if(NOT ${file} OR NOT EXISTS "${${file}}")
    message(FATAL_ERROR "${file} must name a built file (got '${${file}}')")
  endif()
endforeach()
find_program(READELF NAMES readelf)
find_program(NM NAMES nm)
if(NOT READELF OR NOT NM)
  message(FATAL_ERROR "readelf and nm are needed")
endif()

function(needed out file)
  execute_process(COMMAND ${READELF} -d "${file}" OUTPUT_VARIABLE listing RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "readelf -d failed on ${file}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ".*\\[([^]]*)\\]$" "\\1" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

needed(library_needs "${LIBRARY}")
needed(module_needs "${MODULE}")
# The module is the one that needs them: the check itself is sound.
if(NOT module_needs MATCHES "libgrpc")
  message(FATAL_ERROR "${MODULE} needs no gRPC library (${module_needs}): the check is stale")
endif()
foreach(name IN LISTS library_needs)
  if(name MATCHES "grpc|gpr|protobuf|absl|ssl|crypto|cares|re2|upb|address_sorting")
    message(FATAL_ERROR "${LIBRARY} needs ${name}: the etcd back end's libraries are linked "
                        "into the shared library instead of its module")
  endif()
endforeach()

execute_process(COMMAND ${NM} -D --defined-only "${MODULE}" OUTPUT_VARIABLE listing
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm -D failed on ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(exported "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* +[A-Za-z] +([^ ]+)$")
    set(name "${CMAKE_MATCH_1}")
    # The version node's own entry, and what every shared object defines.
    if(name MATCHES "^XANTNLM_ETCD_1$|^(_init|_fini|_edata|_end|__bss_start)$")
      continue()
    endif()
    list(APPEND exported "${name}")
  endif()
endforeach()
list(SORT exported)
set(expected "xant_etcd_module_abi@@XANTNLM_ETCD_1;xant_etcd_module_start@@XANTNLM_ETCD_1")
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "${MODULE} exports '${exported}', expected '${expected}'")
endif()
message(STATUS "libxantnlm.so needs ${library_needs}; the module exports ${exported}")
