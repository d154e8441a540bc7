# Checks that docs/performance.md is what bench/report.py --page makes: the
# template's text around its @RUN@ line unchanged (no figure edited into the
# prose by hand), and a table in place of that line. Then checks that the
# report fills the template from a results file.
# Run as: cmake -DPYTHON=<python3> -DSOURCE_DIR=<tree> -DWORK=<folder>
#         -P check_performance_page.cmake
file(READ "${SOURCE_DIR}/bench/performance.md.in" template)
file(READ "${SOURCE_DIR}/docs/performance.md" page)
string(FIND "${template}" "\n@RUN@\n" at)
if(at LESS 0)
  message(FATAL_ERROR "bench/performance.md.in has no line @RUN@")
endif()
math(EXPR after "${at} + 7")
string(SUBSTRING "${template}" 0 ${at} head)
string(SUBSTRING "${template}" ${after} -1 tail)
string(LENGTH "${head}" head_length)
string(LENGTH "${tail}" tail_length)
string(LENGTH "${page}" page_length)
string(SUBSTRING "${page}" 0 ${head_length} page_head)
math(EXPR tail_start "${page_length} - ${tail_length}")
if(tail_start LESS head_length)
  message(FATAL_ERROR "docs/performance.md is shorter than its template")
endif()
string(SUBSTRING "${page}" ${tail_start} -1 page_tail)
if(NOT page_head STREQUAL head OR NOT page_tail STREQUAL tail)
  message(FATAL_ERROR "docs/performance.md differs from bench/performance.md.in outside the "
                      "run: edit the template and remake the page with `make bench-doc`")
endif()
math(EXPR run_length "${tail_start} - ${head_length}")
string(SUBSTRING "${page}" ${head_length} ${run_length} run)
if(NOT run MATCHES "\n\\| \\*\\*1\\. Uncontended lock\\+unlock pair" OR NOT run MATCHES "\nGoals: ")
  message(FATAL_ERROR "docs/performance.md holds no table of a run in place of @RUN@")
endif()

# The report on a run with no benchmark in it still gives the whole page.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/results.json" "{\"context\": {\"nproc\": \"2\"}, \"benchmarks\": []}\n")
execute_process(COMMAND "${PYTHON}" "${SOURCE_DIR}/bench/report.py"
                        --page "${SOURCE_DIR}/bench/performance.md.in" --command "no run"
                        "${WORK}/results.json"
  RESULT_VARIABLE status OUTPUT_VARIABLE made ERROR_VARIABLE errors)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "bench/report.py --page failed (${status}): ${errors}")
endif()
if(made MATCHES "\n@RUN@\n" OR NOT made MATCHES "\nThe run: no run\\.\n"
   OR NOT made MATCHES "\n\\| \\*\\*1\\. Uncontended")
  message(FATAL_ERROR "bench/report.py --page did not fill the template:\n${made}")
endif()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "docs/performance.md is its template filled with one run's table")
