# On targets where `long` is 32 bits (armhf), off_t and ino_t are 32 bits unless asked for
# otherwise: readdir() then fails with EOVERFLOW on a file system with large inode numbers, and
# stat() on a file over 2 GB. _FILE_OFFSET_BITS=64 gives their 64-bit forms; it changes no
# library's interface that we call with them. No installed header carries off_t or struct
# stat, so users of the libraries need not build the same way (a test checks the headers).
#
# time_t is another matter: a 64-bit time_t (_TIME_BITS=64, against 2038) changes the
# interface of every library that takes one, and Debian 12's armhf libraries are built with the
# 32-bit one (cpp-httplib's timeouts no longer link against it). EPD_TIME64=ON asks for it,
# for targets whose libraries are built so (Debian 13's 64-bit time transition).
option(EPD_TIME64 "32-bit targets: a 64-bit time_t (_TIME_BITS=64), where the target's libraries have one" OFF)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64)
  if(EPD_TIME64)
    add_compile_definitions(_TIME_BITS=64)
  endif()
endif()
