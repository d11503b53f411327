# What `cmake --install` puts in place besides the libraries and headers (their rules are in
# Epd29Targets.cmake): the CMake package epd29, the pkg-config file epd29.pc, the fonts'
# licence. The Debian packages are made from the same install rules by scripts/package.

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
# The layout library, where it is installed (shared builds): libqrencode behind it.
set(EPD_PC_LAYOUT_LIB "")
if(TARGET epd29_layout AND shared)
  set(EPD_PC_LAYOUT_LIB "-lepd29_layout ")
  string(APPEND EPD_PC_REQUIRES_PRIVATE " libqrencode")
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
