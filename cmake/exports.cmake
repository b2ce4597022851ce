# The names libskorva.so exports: exactly the functions that the public
# headers (SKORVA_PUBLIC_HEADERS) declare, one declaration a line with its
# type first. Everything else (helpers shared between the library's own
# sources, the standard library's templates instantiated for them) stays
# local. The list is written at configure time; a header edited later makes
# CMake configure again.
#
# The archive API's functions have C linkage and are matched by name; the
# others are C++ functions of the global namespace, matched by the start of
# their mangled name (_Z, the name's length, the name), so that no template
# that merely mentions one of their types is taken along.
set(skorva_exported_c "")
set(skorva_exported_cxx "")
foreach(header IN LISTS SKORVA_PUBLIC_HEADERS)
  set(path ${PROJECT_SOURCE_DIR}/${header})
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(STRINGS ${path} lines REGEX "^[A-Za-z_][A-Za-z0-9_ ]*[ *&][a-z_][a-z0-9_]*\\(")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^[A-Za-z_][A-Za-z0-9_ ]*[ *&]([a-z_][a-z0-9_]*)\\(" match "${line}")
    list(APPEND skorva_exported_c "${CMAKE_MATCH_1}")
    string(LENGTH "${CMAKE_MATCH_1}" length)
    list(APPEND skorva_exported_cxx "_Z${length}${CMAKE_MATCH_1}*")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES skorva_exported_c)
list(REMOVE_DUPLICATES skorva_exported_cxx)
# (A semicolon would separate CMake list items: each line's is put in by JOIN.)
list(JOIN skorva_exported_c ";\n    " skorva_exported_c)
list(JOIN skorva_exported_cxx ";\n    " skorva_exported_cxx)
set(SKORVA_EXPORTS_MAP ${PROJECT_BINARY_DIR}/exports.map)
file(WRITE ${SKORVA_EXPORTS_MAP}.new "{
  global:
    ${skorva_exported_c};
    ${skorva_exported_cxx};
  local:
    *;
};
")
file(COPY_FILE ${SKORVA_EXPORTS_MAP}.new ${SKORVA_EXPORTS_MAP} ONLY_IF_DIFFERENT)
file(REMOVE ${SKORVA_EXPORTS_MAP}.new)
