# Cross build for a Raspberry Pi's processor from Debian's cross compilers and a sysroot made of
# Debian's packages of that architecture (scripts/cross makes both):
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain/arm64.cmake [-DEPD_CROSS_SYSROOT=DIR] ...
#
# The sysroot is build/cross-cache/ARCH/root of this tree unless EPD_CROSS_SYSROOT names
# another. Programs and tests of the build run under qemu-user with that sysroot as their
# root for libraries (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${EPD_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${EPD_CROSS_TRIPLET})

if(NOT EPD_CROSS_SYSROOT)
  if(DEFINED ENV{EPD_CROSS_SYSROOT})
    set(EPD_CROSS_SYSROOT $ENV{EPD_CROSS_SYSROOT})
  else()
    get_filename_component(EPD_CROSS_SYSROOT
      "${CMAKE_CURRENT_LIST_DIR}/../../build/cross-cache/${EPD_CROSS_ARCH}/root" ABSOLUTE)
  endif()
endif()
if(NOT IS_DIRECTORY "${EPD_CROSS_SYSROOT}/usr/include")
  message(FATAL_ERROR "No sysroot for ${EPD_CROSS_ARCH} at ${EPD_CROSS_SYSROOT}: "
                      "scripts/cross ${EPD_CROSS_ARCH} makes it")
endif()
# try_compile's projects read this file again: they get the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES EPD_CROSS_SYSROOT)

set(CMAKE_C_COMPILER ${EPD_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${EPD_CROSS_TRIPLET}-g++)
set(CMAKE_SYSROOT ${EPD_CROSS_SYSROOT})
# The sysroot's headers are the target's /usr/include: so named in what the compiler writes
# (assertions' file names, debug information), not by where they are on the build machine.
set(CMAKE_C_FLAGS_INIT "-ffile-prefix-map=${EPD_CROSS_SYSROOT}/=/")
set(CMAKE_CXX_FLAGS_INIT "${EPD_CROSS_CXX_FLAGS} -ffile-prefix-map=${EPD_CROSS_SYSROOT}/=/")
set(CMAKE_FIND_ROOT_PATH ${EPD_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the target's .pc files and prefixes their paths with the sysroot.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${EPD_CROSS_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    "${EPD_CROSS_SYSROOT}/usr/lib/${EPD_CROSS_TRIPLET}/pkgconfig:${EPD_CROSS_SYSROOT}/usr/lib/pkgconfig:${EPD_CROSS_SYSROOT}/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# The target's Python: its headers from the sysroot, and the module's name as that Python's
# own (epd29.cpython-311-aarch64-linux-gnu.so), not the build machine's (python/ reads
# EPD_TARGET_PYTHON_SUFFIX).
set(EPD_CROSS_PYTHON ${EPD_CROSS_SYSROOT}/usr/bin/python3)
file(GLOB epd_cross_python_include LIST_DIRECTORIES true "${EPD_CROSS_SYSROOT}/usr/include/python3.*")
if(epd_cross_python_include)
  list(GET epd_cross_python_include 0 epd_cross_python_include)
  get_filename_component(epd_cross_python_version ${epd_cross_python_include} NAME)
  string(REPLACE "python" "" epd_cross_python_version ${epd_cross_python_version})
  string(REPLACE "." "" epd_cross_python_abi ${epd_cross_python_version})
  set(Python_INCLUDE_DIR ${epd_cross_python_include} CACHE PATH "The target's Python headers")
  set(EPD_TARGET_PYTHON_SUFFIX ".cpython-${epd_cross_python_abi}-${EPD_CROSS_TRIPLET}.so")
endif()

# Programs of the build run under user-mode emulation, their libraries from the sysroot.
find_program(EPD_CROSS_QEMU qemu-${EPD_CROSS_QEMU_CPU}-static)
if(EPD_CROSS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${EPD_CROSS_QEMU} -L ${EPD_CROSS_SYSROOT})
endif()
