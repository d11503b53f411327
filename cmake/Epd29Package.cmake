# What `cmake --install` puts in place besides the libraries and headers (their rules are in
# Epd29Targets.cmake): the CMake package epd29, the pkg-config file epd29.pc, the fonts'
# licence; and the Debian package that `cpack -G DEB` makes of it all.

include(CMakePackageConfigHelpers)

get_target_property(driver_type epd29_driver TYPE)
if(driver_type STREQUAL "SHARED_LIBRARY")
  set(shared ON)
else()
  set(shared OFF)
endif()
if(EPD_USE_LGPIO)
  set(EPD_PANEL_CHOSEN lgpio)
  set(EPD_PANEL_DESCRIPTION "drives the panel through lgpio")
else()
  set(EPD_PANEL_CHOSEN virtual)
  set(EPD_PANEL_DESCRIPTION "drives the virtual panel")
endif()

# The CMake package.
set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/epd29)
set(EPD_CONFIG_SHARED ${shared})
if(EPD_WITH_VPANEL AND NOT shared)
  set(EPD_CONFIG_FINDS_PNG ON)
else()
  set(EPD_CONFIG_FINDS_PNG OFF)
endif()
install(EXPORT epd29Targets NAMESPACE epd29:: DESTINATION ${cmake_dir} COMPONENT epd29)
configure_package_config_file(cmake/epd29Config.cmake.in
  ${PROJECT_BINARY_DIR}/epd29Config.cmake INSTALL_DESTINATION ${cmake_dir})
# Before 1.0 a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/epd29ConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/epd29Config.cmake ${PROJECT_BINARY_DIR}/epd29ConfigVersion.cmake
  DESTINATION ${cmake_dir} COMPONENT epd29)

# The pkg-config file. What a static library leaves to its user's link goes into Libs (a
# plain `pkg-config --libs` must link); behind a shared one it is private.
set(EPD_PC_CFLAGS "-I\${includedir}")
set(EPD_PC_LIBS "")
set(EPD_PC_LIBS_PRIVATE "")
set(EPD_PC_REQUIRES "")
set(EPD_PC_REQUIRES_PRIVATE "")
if(EPD_USE_LGPIO)
  if(shared)
    set(EPD_PC_LIBS_PRIVATE "-llgpio")
  else()
    set(EPD_PC_LIBS "-llgpio")
  endif()
else()
  # The driver's users get the virtual panel's headers and library, as with epd29::driver.
  string(APPEND EPD_PC_CFLAGS " -I\${includedir}/vpanel")
  set(EPD_PC_LIBS "-lepd29_vpanel")
  if(shared)
    set(EPD_PC_REQUIRES_PRIVATE "libpng")
  else()
    set(EPD_PC_REQUIRES "libpng")
  endif()
endif()
# The text library, where it was built, with the libraries it uses.
set(EPD_PC_TEXT_LIB "")
if(TARGET epd29_text)
  set(EPD_PC_TEXT_LIB "-lepd29_text ")
  set(text_requires "freetype2 harfbuzz fontconfig fribidi libunibreak")
  if(shared)
    string(APPEND EPD_PC_REQUIRES_PRIVATE " ${text_requires}")
  else()
    string(APPEND EPD_PC_REQUIRES " ${text_requires}")
  endif()
endif()
# The state file's checksum comes from zlib.
if(shared)
  string(APPEND EPD_PC_REQUIRES_PRIVATE " zlib")
else()
  string(APPEND EPD_PC_REQUIRES " zlib")
endif()
# The prefix is the one installed to, known only when installing (cmake --install --prefix,
# or the package's /usr), so the file is finished then.
set(EPD_PC_PREFIX "@EPD_PC_PREFIX@")
configure_file(cmake/epd29.pc.in ${PROJECT_BINARY_DIR}/epd29.pc.in @ONLY)
install(CODE "
  set(EPD_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/epd29.pc.in\"
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/epd29.pc\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/epd29.pc\")
  " COMPONENT epd29)

install(FILES fonts/LICENSE-OFL.txt DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT epd29)

# The Debian package: everything above, under /usr, for this machine's architecture (CPack
# asks dpkg). It depends on the Debian packages that hold what the libraries link: their
# runtime packages behind shared libraries, the development ones behind static libraries,
# whose users link lgpio and libpng themselves.
set(CPACK_PACKAGE_NAME epd29)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Driver and drawing library for the 2.9-inch 128 x 296 e-paper panel")
set(CPACK_PACKAGE_CONTACT "epd29 maintainers <epd29@localhost>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)  # installs with the real prefix, which the pkg-config file records
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)

# The Debian package that owns `file` (its real file behind a shared library), or `fallback`
# where dpkg does not know it (a library built by hand, whose folder dpkg-shlibdeps is then
# told to search as private).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "")
function(epd_deb_owner out file fallback)
  get_filename_component(folder ${file} DIRECTORY)
  if(shared)
    file(REAL_PATH ${file} file)
  endif()
  set(owner "")
  find_program(DPKG_QUERY dpkg-query)
  if(DPKG_QUERY)
    execute_process(COMMAND ${DPKG_QUERY} -S ${file}
      OUTPUT_VARIABLE found RESULT_VARIABLE failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT failed AND found MATCHES "^([^:,]+)[:,]")
      set(owner ${CMAKE_MATCH_1})
    endif()
  endif()
  if(NOT owner)
    set(owner ${fallback})
    list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${folder})
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS}
        PARENT_SCOPE)
  endif()
  set(${out} ${owner} PARENT_SCOPE)
endfunction()

set(depends "")
if(EPD_USE_LGPIO)
  if(shared)
    epd_deb_owner(lgpio_package ${LGPIO_LIBRARY} liblgpio1)
  else()
    epd_deb_owner(lgpio_package ${LGPIO_LIBRARY} liblgpio-dev)
  endif()
  list(APPEND depends ${lgpio_package})
endif()
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
# Behind shared libraries dpkg-shlibdeps finds libpng itself, with its version.
if(EPD_WITH_VPANEL AND NOT (shared AND DPKG_SHLIBDEPS))
  list(GET PNG_LIBRARIES 0 png_library)
  foreach(candidate IN LISTS PNG_LIBRARIES)
    if(candidate MATCHES "png")
      set(png_library ${candidate})
    endif()
  endforeach()
  if(shared)
    epd_deb_owner(png_package ${png_library} libpng16-16)
  else()
    epd_deb_owner(png_package ${png_library} libpng-dev)
  endif()
  list(APPEND depends ${png_package})
endif()
# Behind static libraries, their users link zlib (the state file's checksum) themselves.
if(NOT shared)
  epd_deb_owner(zlib_package "${ZLIB_LIBRARY_RELEASE}" zlib1g-dev)
  list(APPEND depends ${zlib_package})
endif()
# The Python module, where the package carries it, is for one python3 version; it links no
# libpython, so dpkg-shlibdeps cannot tell.
get_property(python_depends GLOBAL PROPERTY EPD_PYTHON_DEB_DEPENDS)
list(APPEND depends ${python_depends})
list(JOIN depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# What the programs and shared objects in the package link besides (the C++ runtime, the
# epd tool's decoders), dpkg-shlibdeps reads off the files themselves where it is installed.
if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
message(STATUS "Debian package depends on: ${CPACK_DEBIAN_PACKAGE_DEPENDS} "
  "(and, with dpkg-shlibdeps, on what its files link)")
include(CPack)
