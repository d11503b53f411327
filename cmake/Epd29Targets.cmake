# Helpers that give the libraries their public headers and their install rules.
#
# Users include the headers as the project's own code does ("epd/2in9_epd.h"). In the build
# tree the public headers are linked into a folder that holds nothing else, so that no target
# puts the source root (tests/, tools/, the virtual panel's internals) on its users' include
# path; installed, the same layout sits under include/epd29.

include(GNUInstallDirs)

set(EPD_STAGE_INCLUDEDIR ${PROJECT_BINARY_DIR}/include)
set(EPD_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/epd29)

# epd_public_headers(TARGET ROOT SUBDIR HEADER...)
# Makes HEADERs (relative to the calling folder) reachable by TARGET's users as
# "SUBDIR/name.h" below the include root ROOT (a path below include/ in the build tree and
# below include/epd29 once installed; "." for the stack's own root), and installs them.
function(epd_public_headers target root subdir)
  set(stage ${EPD_STAGE_INCLUDEDIR}/${root})
  set(installed ${EPD_INSTALL_INCLUDEDIR}/${root})
  file(MAKE_DIRECTORY ${stage}/${subdir})
  foreach(header IN LISTS ARGN)
    get_filename_component(name ${header} NAME)
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${stage}/${subdir}/${name} SYMBOLIC)
  endforeach()
  cmake_path(NORMAL_PATH stage)
  cmake_path(NORMAL_PATH installed)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${stage}> $<INSTALL_INTERFACE:${installed}>)
  if(EPD_INSTALL)
    list(TRANSFORM ARGN PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    install(FILES ${ARGN} DESTINATION ${installed}/${subdir} COMPONENT epd29)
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
      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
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
