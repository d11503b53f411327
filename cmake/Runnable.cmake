# epd_runnable(VAR TARGET): the path at which a test or another program of the build starts
# the program TARGET. Natively that is the program itself. In a cross build the kernel cannot
# start it (there is no binfmt_misc handler on a build machine as a rule), so the path is a
# small shell script beside the build that starts it under CMAKE_CROSSCOMPILING_EMULATOR,
# with its arguments and environment, standing in for binfmt_misc.
function(epd_runnable var target)
  if(NOT CMAKE_CROSSCOMPILING OR NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  set(script ${PROJECT_BINARY_DIR}/cross-run/${target})
  set(${var} ${script} PARENT_SCOPE)
  get_property(made GLOBAL PROPERTY EPD_RUNNABLE_${target})
  if(made)
    return()
  endif()
  set_property(GLOBAL PROPERTY EPD_RUNNABLE_${target} ON)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" emulator)
  file(GENERATE OUTPUT ${script}
    CONTENT "#!/bin/sh\nexec \"${emulator}\" \"$<TARGET_FILE:${target}>\" \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
endfunction()

# The command that runs a program of the target which is not one of the build's (the target's
# Python for the module's tests): under the emulator in a cross build.
set(EPD_TARGET_RUN "")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(EPD_TARGET_RUN ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()
