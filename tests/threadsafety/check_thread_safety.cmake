# Compiles RecordListLocking.cpp once per case with clang++ -Wthread-safety
# -Werror (-fsyntax-only): case 0, every change under the record mutex,
# must compile; every other case must fail, and fail for the analysis (its
# message names the mutex), not for another error. Exits 77 (skipped) when
# clang++ is missing.
#   cmake -DCXX=clang++ -DSOURCE_DIR=<repo> -P check_thread_safety.cmake
find_program(clang NAMES ${CXX} clang++)
if(NOT clang)
  message("clang++ not found: the thread-safety check of the record lists is skipped")
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.21)
    cmake_language(EXIT 77)
  endif()
  return()
endif()

set(source ${CMAKE_CURRENT_LIST_DIR}/RecordListLocking.cpp)
set(flags -std=c++17 -fsyntax-only -Wthread-safety -Werror -I${SOURCE_DIR}/include
          -I${SOURCE_DIR}/src)
set(failures 0)
foreach(case 0 1 2 3 4)
  execute_process(COMMAND ${clang} ${flags} -DXANT_CASE=${case} ${source}
                  RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_VARIABLE output)
  if(case EQUAL 0)
    if(NOT result EQUAL 0)
      message("case 0 (every change under the record mutex) does not compile:\n${errors}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(result EQUAL 0)
    message("case ${case} compiles: a record-list change without the record mutex passed")
    math(EXPR failures "${failures} + 1")
  elseif(NOT errors MATCHES "requires holding mutex '[^']*recordMutex'")
    message("case ${case} fails, but not for the record mutex:\n${errors}")
    math(EXPR failures "${failures} + 1")
  else()
    message("case ${case} refused, as it must be")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) went wrong")
endif()
