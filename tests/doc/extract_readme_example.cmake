# Takes the C example of README.md and the output it shows, as the README
# gives them, so that the build compiles that very text and the test runs it.
# The example is the first ```c block; its output the ```text block that
# follows "It prints:".
# Run as: cmake -DREADME=<README.md> -DSOURCE=<out.c> -DEXPECTED=<out.txt>
#         -P extract_readme_example.cmake
file(READ "${README}" text)

# The text between `opening` and the next fence.
function(fenced_block opening out_var)
  string(FIND "${text}" "${opening}" start)
  if(start LESS 0)
    message(FATAL_ERROR "${README}: no block opened by '${opening}'")
  endif()
  string(LENGTH "${opening}" opening_length)
  math(EXPR start "${start} + ${opening_length}")
  string(SUBSTRING "${text}" ${start} -1 rest)
  string(FIND "${rest}" "\n```\n" end)
  if(end LESS 0)
    message(FATAL_ERROR "${README}: the block opened by '${opening}' is not closed")
  endif()
  string(SUBSTRING "${rest}" 0 ${end} block)
  set(${out_var} "${block}\n" PARENT_SCOPE)
endfunction()

fenced_block("\n```c\n" source)
fenced_block("It prints:\n\n```text\n" expected)
# Written only when changed, so that an edit elsewhere in the README
# rebuilds nothing.
foreach(pair "SOURCE;source" "EXPECTED;expected")
  list(GET pair 0 file_var)
  list(GET pair 1 content_var)
  set(old "")
  if(EXISTS "${${file_var}}")
    file(READ "${${file_var}}" old)
  endif()
  if(NOT old STREQUAL "${${content_var}}")
    file(WRITE "${${file_var}}" "${${content_var}}")
  endif()
endforeach()
