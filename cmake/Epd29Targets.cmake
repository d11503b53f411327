# Helpers that give the libraries their public headers and their install rules.
#
# Users include the headers as the project's own code does ("epd/2in9_epd.h"). In the build
# tree the public headers are linked into a folder that holds nothing else, so that no target
# puts the source root (tests/, tools/, the virtual panel's internals) on its users' include
# path; installed, the same layout sits under include/epd29.

include(GNUInstallDirs)

set(EPD_STAGE_INCLUDEDIR ${PROJECT_BINARY_DIR}/include)
# Installed programs (bin/) find the shared libraries wherever the prefix is; the libraries
# themselves look beside themselves (epd_library). Only where the libraries are shared: a
# static build's programs link none of ours, and an install RPATH makes CMake pad the build
# tree's with empty entries (room to write it in at install time), each of which has the
# loader look for every library in the working folder first.
if(NOT DEFINED CMAKE_INSTALL_RPATH AND BUILD_SHARED_LIBS)
  set(CMAKE_INSTALL_RPATH "\$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
set(EPD_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/epd29)

# epd_public_headers(TARGET ROOT SUBDIR HEADER...)
# Makes HEADERs (relative to the calling folder) reachable by TARGET's users as
# "SUBDIR/name.h" below the include root ROOT (a path below include/ in the build tree and
# below include/epd29 once installed; "." for the stack's own root), and installs them.
function(epd_public_headers target root subdir)
  cmake_path(APPEND EPD_STAGE_INCLUDEDIR ${root} OUTPUT_VARIABLE stage)
  cmake_path(APPEND EPD_INSTALL_INCLUDEDIR ${root} OUTPUT_VARIABLE installed)
  cmake_path(NORMAL_PATH stage)
  cmake_path(NORMAL_PATH installed)
  cmake_path(APPEND stage ${subdir} OUTPUT_VARIABLE stage_subdir)
  cmake_path(APPEND installed ${subdir} OUTPUT_VARIABLE installed_subdir)
  cmake_path(NORMAL_PATH stage_subdir)
  cmake_path(NORMAL_PATH installed_subdir)
  file(MAKE_DIRECTORY ${stage_subdir})
  foreach(header IN LISTS ARGN)
    get_filename_component(name ${header} NAME)
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${stage_subdir}/${name} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${stage}> $<INSTALL_INTERFACE:${installed}>)
  if(EPD_INSTALL)
    list(TRANSFORM ARGN PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    install(FILES ${ARGN} DESTINATION ${installed_subdir} COMPONENT epd29)
  endif()
endfunction()

# epd_library(NAME ALIAS SOURCE...)
# One of the installed libraries: static or shared as BUILD_SHARED_LIBS says, reachable in the
# tree as epd29::ALIAS like after find_package, exporting only the public API when shared.
function(epd_library name alias)
  add_library(${name} ${ARGN})
  add_library(epd29::${alias} ALIAS ${name})
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${alias})
  target_compile_features(${name} PUBLIC cxx_std_17)
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set_target_properties(${name} PROPERTIES
      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
      # The libraries find each other beside themselves, wherever they were installed.
      INSTALL_RPATH "\$ORIGIN")
    target_link_options(${name} PRIVATE
      "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/exports.map")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/exports.map)
  endif()
  if(EPD_INSTALL)
    install(TARGETS ${name} EXPORT epd29Targets COMPONENT epd29
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endfunction()
