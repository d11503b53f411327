# Runs an example program (hello, dashboard) on the virtual panel and compares the one frame it
# shows with its expected.png, pixel by pixel with the png_same tool of the project's test
# build. Used by the test suite and by CI:
#   cmake -DPROGRAM=path/to/hello -DEXPECTED=examples/hello/expected.png -DOUT=scratch/folder \
#         -DPNG_SAME=build/tests/png_same -P examples/check_frame.cmake
# To take a new expected picture after a deliberate change, copy OUT/01-full.png over it.
foreach(var PROGRAM EXPECTED OUT PNG_SAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_frame.cmake: pass -D${var}=...")
  endif()
endforeach()
set(expected ${EXPECTED})

file(REMOVE_RECURSE ${OUT})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env EPD_SIM_OUT=${OUT} EPD_SIM_TIME=fast EPD_SIM_SCALE=1 ${PROGRAM}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${status}:\n${out}${err}")
endif()
if(NOT err MATCHES "1 frame .*no protocol violations")
  message(FATAL_ERROR "${PROGRAM}: expected one frame and no protocol violations, the virtual "
    "panel said:\n${err}")
endif()
file(GLOB frames ${OUT}/*.png)
list(LENGTH frames count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${PROGRAM}: expected one frame picture in ${OUT}, found: ${frames}")
endif()
execute_process(COMMAND ${PNG_SAME} ${frames} ${expected}
  RESULT_VARIABLE differs ERROR_VARIABLE why)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR "${PROGRAM}: the frame shown differs from the expected one:\n"
    "  shown:    ${frames}\n  expected: ${expected}\n${why}")
endif()
message(STATUS "${PROGRAM}: the frame shown is the expected one")
