# Installation: the library into lib/, its public headers into include/skorva/,
# the command into bin/, a CMake package (find_package(skorva) gives the
# imported target skorva::skorva) and a pkg-config file skorva.pc.
include(CMakePackageConfigHelpers)

set(SKORVA_CMAKE_DIR lib/cmake/skorva)

install(TARGETS skorva EXPORT skorvaTargets
  ARCHIVE DESTINATION lib
  LIBRARY DESTINATION lib
  INCLUDES DESTINATION include/skorva)
install(FILES
  ${PROJECT_SOURCE_DIR}/src/bytes.h
  ${PROJECT_SOURCE_DIR}/src/digest.h
  ${PROJECT_SOURCE_DIR}/src/hmap.h
  ${PROJECT_SOURCE_DIR}/src/linklist.h
  ${PROJECT_SOURCE_DIR}/src/skorva.h
  DESTINATION include/skorva)
install(TARGETS skorva_cli RUNTIME DESTINATION bin)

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

configure_file(${CMAKE_CURRENT_LIST_DIR}/skorva.pc.in ${PROJECT_BINARY_DIR}/skorva.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/skorva.pc DESTINATION lib/pkgconfig)
