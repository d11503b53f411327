# 32-bit Debian armhf (ARMv7 with hardware floating point: Pi 2, 3, 4, Zero 2 W in 32 bits);
# see cross.cmake.
set(EPD_CROSS_ARCH armhf)
set(EPD_CROSS_PROCESSOR armv7l)
set(EPD_CROSS_TRIPLET arm-linux-gnueabihf)
set(EPD_CROSS_QEMU_CPU arm)
# GCC notes that passing some vectors changed in GCC 7.1: everything on the target is built
# with a newer one, so the note says nothing.
set(EPD_CROSS_CXX_FLAGS "-Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
