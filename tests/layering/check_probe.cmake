# Builds one layering probe (tests/layering/CMakeLists.txt) and checks the
# outcome: EXPECT "builds", or "fails" because HEADER is not found (and not
# for any other reason).
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(text "${out}${err}")
if(EXPECT STREQUAL "builds")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TARGET} should build (it includes a lower floor's ${HEADER}):\n${text}")
  endif()
  return()
endif()
if(result EQUAL 0)
  message(FATAL_ERROR "${TARGET} built, but ${HEADER} lies on a floor it may not include")
endif()
string(FIND "${text}" "${HEADER}" named)
if(named EQUAL -1 OR NOT text MATCHES "No such file or directory|file not found")
  message(FATAL_ERROR "${TARGET} failed, but not for want of ${HEADER}:\n${text}")
endif()
