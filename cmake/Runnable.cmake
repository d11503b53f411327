# epd_runnable(VAR TARGET): the path at which a test or another program of the build starts
# the program TARGET. Natively that is the program itself. In a cross build the kernel cannot
# start it (there is no binfmt_misc handler on a build machine as a rule), so the path is a
# small shell script beside the build that starts it under CMAKE_CROSSCOMPILING_EMULATOR,
# with its arguments and environment, standing in for binfmt_misc. The program is told the
# script's path as its name (argv[0]), so that it can start itself again the same way, as a
# death test's child does.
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
  # ctest starts it under the emulator with the same name (a test program, defined by now).
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES
      CROSSCOMPILING_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR};-0;${script}")
  endif()
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" emulator)
  file(GENERATE OUTPUT ${script}
    CONTENT "#!/bin/sh\nexec \"${emulator}\" -0 \"$0\" \"$<TARGET_FILE:${target}>\" \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
endfunction()

# EPD_UNDER_EMULATION: the build's programs and tests run under user-mode emulation.
# EPD_TARGET_PYTHON: in such a build, the target's python3 (from the sysroot), started the
# same way. It is given the script's own path as its name, so that sys.executable is
# something the machine can start again (the module's tests start child interpreters), and
# its home in the sysroot by name: qemu-arm does not look into the sysroot for every call
# that asks after a file (statx), so Python would find this machine's own library there.
set(EPD_UNDER_EMULATION OFF)
set(EPD_TARGET_PYTHON "")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(EPD_UNDER_EMULATION ON)
  if(EXISTS ${CMAKE_SYSROOT}/usr/bin/python3)
    set(EPD_TARGET_PYTHON ${PROJECT_BINARY_DIR}/cross-run/python3)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" emulator)
    file(GENERATE OUTPUT ${EPD_TARGET_PYTHON}
      CONTENT "#!/bin/sh\nPYTHONHOME=\"${CMAKE_SYSROOT}/usr\" exec \"${emulator}\" -0 \"$0\" \"${CMAKE_SYSROOT}/usr/bin/python3\" \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                       WORLD_READ WORLD_EXECUTE)
  endif()
endif()
