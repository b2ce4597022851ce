# The shared library libskorva.so, beside the static library `skorva` that the
# check programs, the tests and the command link.
#
# It is linked from the static library's own object files (compiled as
# position-independent code) and links privately whatever the static library
# links, read from the target here, after the top level has set it up: a source
# or a dependency added to `skorva` reaches the shared library without a
# second list. Its users need none of those dependencies.
#
# SONAME: while the major version is 0 every minor release may change the ABI
# (the CMake package promises only SameMinorVersion), so the SONAME carries
# major.minor (libskorva.so.0.1); from 1.0 on it carries the major alone.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(SKORVA_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(SKORVA_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

add_library(skorva_shared SHARED $<TARGET_OBJECTS:skorva>)
get_target_property(skorva_links skorva LINK_LIBRARIES)
if(skorva_links)
  target_link_libraries(skorva_shared PRIVATE ${skorva_links})
endif()
get_target_property(skorva_includes skorva INTERFACE_INCLUDE_DIRECTORIES)
target_include_directories(skorva_shared INTERFACE ${skorva_includes})
set_target_properties(skorva_shared PROPERTIES
  OUTPUT_NAME skorva
  VERSION ${PROJECT_VERSION}
  SOVERSION ${SKORVA_SOVERSION}
  # find_package(skorva) users get the shared library as skorva::skorva and
  # the static one as skorva::skorva_static.
  EXPORT_NAME skorva)
# Only the entry points are exported (cmake/exports.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/exports.cmake)
set(skorva_exports ${SKORVA_EXPORTS_MAP})
target_link_options(skorva_shared PRIVATE "LINKER:--version-script=${skorva_exports}")
set_target_properties(skorva_shared PROPERTIES LINK_DEPENDS ${skorva_exports})
# A library that leaves a symbol undefined fails here, not in its users.
# (Sanitizer runtimes are left for the executable to bring in.)
if(NOT SKORVA_SANITIZE)
  target_link_options(skorva_shared PRIVATE "LINKER:--no-undefined")
endif()
set_target_properties(skorva PROPERTIES EXPORT_NAME skorva_static)
