# Installation, in the GNU directories (lib/ may be lib/<multiarch>/ for a
# /usr prefix):
#   lib/          libskorva.so (a SONAME, with its version links) and libskorva.a
#   include/skorva/  every header of SKORVA_PUBLIC_HEADERS (the top-level list);
#                 users write #include <skorva/skorva.h>, and only include/ is
#                 on their include path
#   bin/          the command, linked with the static library, so that it runs
#                 from any prefix without a search path for libraries
#   share/man/man1/skorva.1, share/bash-completion/completions/skorva
#   lib/cmake/skorva/  the CMake package: find_package(skorva) gives
#                 skorva::skorva (shared) and skorva::skorva_static
#   lib/pkgconfig/skorva.pc
#   lib/python3/dist-packages/skorva/  the Python package (cmake/python.cmake)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/dependencies.cmake)

set(SKORVA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/skorva)
set(SKORVA_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS skorva skorva_shared EXPORT skorvaTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${SKORVA_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/skorva)
install(TARGETS skorva_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/cli/skorva.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME skorva)
if(SKORVA_MAN)
  install(FILES ${SKORVA_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

install(EXPORT skorvaTargets NAMESPACE skorva:: DESTINATION ${SKORVA_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/skorvaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/skorvaConfig.cmake
  INSTALL_DESTINATION ${SKORVA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/skorvaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/skorvaConfig.cmake
  ${PROJECT_BINARY_DIR}/skorvaConfigVersion.cmake
  DESTINATION ${SKORVA_CMAKE_DIR})

# skorva.pc finds the prefix from its own place, so an installed tree can be
# moved as a whole.
file(RELATIVE_PATH SKORVA_PC_TO_PREFIX /${SKORVA_PC_DIR} /)
string(REGEX REPLACE "/$" "" SKORVA_PC_TO_PREFIX "${SKORVA_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/skorva.pc.in ${PROJECT_BINARY_DIR}/skorva.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/skorva.pc DESTINATION ${SKORVA_PC_DIR})
