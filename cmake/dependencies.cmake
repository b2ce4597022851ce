# What the installed package files say about the library's own dependencies,
# read from what the target `skorva` links, so that they follow the build's
# choices (the digest backend among them) without a list of their own:
#
#   SKORVA_PC_REQUIRES_PRIVATE  pkg-config modules, for Requires.private
#   SKORVA_PC_LIBS_PRIVATE      linker flags, for Libs.private
#   SKORVA_CONFIG_DEPENDENCIES  CMake code for skorvaConfig.cmake that defines
#                               the imported targets the static library links
#
# Users of the shared library need none of them; users of the static library
# (pkg-config --static, skorva::skorva_static) need all of them. A dependency
# of a kind not handled below stops the configuration, so that none is left out
# of the package files unnoticed.
set(SKORVA_PC_REQUIRES_PRIVATE "")
set(SKORVA_PC_LIBS_PRIVATE "")
set(SKORVA_CONFIG_DEPENDENCIES "")

get_target_property(skorva_deps skorva LINK_LIBRARIES)
if(NOT skorva_deps)
  set(skorva_deps "")
endif()
foreach(dep IN LISTS skorva_deps)
  if(dep STREQUAL "Threads::Threads")
    list(APPEND SKORVA_PC_LIBS_PRIVATE -pthread)
    string(APPEND SKORVA_CONFIG_DEPENDENCIES "find_dependency(Threads)\n")
  elseif(dep MATCHES "^PkgConfig::(.+)$")
    # An imported target of pkg_check_modules(PREFIX IMPORTED_TARGET module):
    # the module is required again under the same prefix.
    set(prefix ${CMAKE_MATCH_1})
    set(module ${${prefix}_MODULE_NAME})
    if(NOT module)
      message(FATAL_ERROR "skorva links ${dep}, but no single pkg-config module is known for "
                          "it; check one module per pkg_check_modules call")
    endif()
    list(APPEND SKORVA_PC_REQUIRES_PRIVATE ${module})
    string(APPEND SKORVA_CONFIG_DEPENDENCIES
           "find_dependency(PkgConfig)\n"
           "if(NOT TARGET ${dep})\n"
           "  pkg_check_modules(${prefix} REQUIRED QUIET IMPORTED_TARGET ${module})\n"
           "endif()\n")
  elseif(dep MATCHES "^-")
    list(APPEND SKORVA_PC_LIBS_PRIVATE ${dep})
  elseif(dep MATCHES "^[A-Za-z0-9_+.-]+$" AND NOT TARGET ${dep})
    # A plain library name, as in target_link_libraries(skorva PRIVATE md).
    list(APPEND SKORVA_PC_LIBS_PRIVATE -l${dep})
  else()
    message(FATAL_ERROR "skorva links '${dep}', which cmake/dependencies.cmake cannot yet "
                        "describe in skorva.pc and skorvaConfig.cmake; teach it there")
  endif()
endforeach()
list(REMOVE_DUPLICATES SKORVA_PC_REQUIRES_PRIVATE)
list(REMOVE_DUPLICATES SKORVA_PC_LIBS_PRIVATE)
list(JOIN SKORVA_PC_REQUIRES_PRIVATE ", " SKORVA_PC_REQUIRES_PRIVATE)
list(JOIN SKORVA_PC_LIBS_PRIVATE " " SKORVA_PC_LIBS_PRIVATE)
