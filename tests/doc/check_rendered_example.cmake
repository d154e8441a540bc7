# Checks that the rendered manual keeps what its example prints: every
# "\n" of the scdoc source's C code must reach the roff as an escaped
# backslash (scdoc takes a lone backslash as an escape of its own and
# drops it, so the page showed printf("%sn", ...)).
# Run as: cmake -DROFF=<libxantnlm.3.gz.roff> -P check_rendered_example.cmake
if(NOT ROFF OR NOT EXISTS "${ROFF}")
  message(FATAL_ERROR "ROFF must name the rendered page (got '${ROFF}')")
endif()
file(STRINGS "${ROFF}" printf_lines REGEX "printf\\(")
if(NOT printf_lines)
  message(FATAL_ERROR "${ROFF} shows no printf of the example")
endif()
foreach(line IN LISTS printf_lines)
  # In roff, "\\n" shows as \n; a bare "%sn" means the backslash was lost.
  if(NOT line MATCHES "[\\][\\]n\"")
    message(FATAL_ERROR "the example prints no newline in the rendered page: ${line}")
  endif()
endforeach()
list(LENGTH printf_lines count)
message(STATUS "${count} printf lines of the example keep their \\n")
