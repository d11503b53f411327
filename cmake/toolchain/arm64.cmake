# 64-bit Raspberry Pi OS and Debian arm64 (Pi 3, 4, 5, Zero 2 W); see cross.cmake.
set(EPD_CROSS_ARCH arm64)
set(EPD_CROSS_PROCESSOR aarch64)
set(EPD_CROSS_TRIPLET aarch64-linux-gnu)
set(EPD_CROSS_QEMU_CPU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
