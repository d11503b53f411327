# On targets where `long` is 32 bits (armhf), off_t, ino_t and time_t are 32 bits too unless
# asked for otherwise: readdir() then fails with EOVERFLOW on a file system with large inode
# numbers, stat() on a file over 2 GB, and times end in 2038. glibc gives the 64-bit forms
# with these two (time_t needs the 64-bit file offsets too). No installed header carries
# off_t, time_t or struct stat, so users of the libraries need not build the same way (a test
# checks the headers for them).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()
