# Runs the hello program on the virtual panel with injected faults: each must end with exit
# status 1, the driver's own reason on standard error, and no protocol violation (the panel
# left asleep wherever the link still works). Used by the test suite:
#   cmake -DPROGRAM=path/to/hello -DOUT=scratch/folder -P examples/hello/check_faults.cmake
foreach(var PROGRAM OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_faults.cmake: pass -D${var}=...")
  endif()
endforeach()

# setting|value|what standard error must say
set(cases
  "EPD_SIM_BUSY|stuck|hello: the panel's busy line \\(GPIO 24\\) stayed high"
  "EPD_SIM_FAIL|claim@25|hello: cannot claim GPIO 25"
  "EPD_SIM_FAIL|gpiochip0|hello: cannot reach the panel")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 setting)
  list(GET fields 1 value)
  list(GET fields 2 says)
  file(REMOVE_RECURSE ${OUT})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env EPD_SIM_OUT=${OUT} EPD_SIM_TIME=fast EPD_BUSY_TIMEOUT_MS=50
            ${setting}=${value}
            ${PROGRAM}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 1)
    message(FATAL_ERROR "${setting}=${value}: exit status ${status}, expected 1:\n${out}${err}")
  endif()
  if(NOT err MATCHES "${says}")
    message(FATAL_ERROR "${setting}=${value}: standard error lacks '${says}':\n${err}")
  endif()
  if(NOT err MATCHES "no protocol violations")
    message(FATAL_ERROR "${setting}=${value}: the virtual panel saw violations:\n${err}")
  endif()
  message(STATUS "${setting}=${value}: exit 1, said why, no violations")
endforeach()
