# Install rules and a relocatable pkg-config file for a deliverable shared
# library.
#
# rb_install_shared_library(<target> HEADERS <files...> HEADER_DIR <dir>
#                           DESCRIPTION <text>)
# Installs lib<name>.so into the library folder, the headers into
# include/<dir>/ and <name>.pc into the library folder's pkgconfig/, all in
# the install component <name>. The .pc file finds the prefix from its own
# place (${pcfiledir}), so `cmake --install <build> --prefix <any>` works.
include(GNUInstallDirs)

function(rb_install_shared_library target)
  cmake_parse_arguments(A "" "HEADER_DIR;DESCRIPTION" "HEADERS" ${ARGN})
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  # From <prefix>/<libdir>/pkgconfig back to <prefix>.
  set(up "\${pcfiledir}/..")
  string(REPLACE "/" ";" parts "${CMAKE_INSTALL_LIBDIR}")
  foreach(part IN LISTS parts)
    if(part)
      string(APPEND up "/..")
    endif()
  endforeach()
  set(RB_PC_NAME ${name})
  set(RB_PC_PREFIX "${up}")
  set(RB_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(RB_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  set(RB_PC_DESCRIPTION "${A_DESCRIPTION}")
  set(RB_PC_VERSION "${PROJECT_VERSION}")
  if(NOT RB_PC_VERSION)
    set(RB_PC_VERSION 0.1.0)
  endif()
  set(pc ${CMAKE_BINARY_DIR}/pkgconfig/${name}.pc)
  configure_file(${RB_CMAKE_DIR}/rb_library.pc.in ${pc} @ONLY)
  install(TARGETS ${target}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${name})
  install(FILES ${A_HEADERS}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${A_HEADER_DIR} COMPONENT ${name})
  install(FILES ${pc}
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${name})
endfunction()
