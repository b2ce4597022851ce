# The Python package skorva (python/skorva/), which loads libskorva.so through
# ctypes: nothing to compile. _location.py tells it where the library is:
#   build tree  ${PROJECT_BINARY_DIR}/python/skorva/, the library built here
#               (PYTHONPATH=BUILD/python)
#   installed   lib/python3/dist-packages/skorva/ (Debian's layout), the
#               library installed beside it in lib/, found from the package's
#               own place, so that an installed tree can be moved as a whole
set(SKORVA_PYTHON_DIR lib/python3/dist-packages)
set(skorva_py_build ${PROJECT_BINARY_DIR}/python/skorva)
file(GLOB skorva_py_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/skorva/*.py)
foreach(source IN LISTS skorva_py_sources)
  get_filename_component(name ${source} NAME)
  configure_file(${source} ${skorva_py_build}/${name} COPYONLY)
endforeach()
file(GENERATE OUTPUT ${skorva_py_build}/_location.py CONTENT
  "# Where the package finds libskorva (a path relative to this directory, or absolute).\nLIBRARY = \"$<TARGET_FILE:skorva_shared>\"\n")

file(RELATIVE_PATH skorva_py_to_lib /${SKORVA_PYTHON_DIR}/skorva /${CMAKE_INSTALL_LIBDIR})
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/python-install/_location.py CONTENT
  "# Where the package finds libskorva (a path relative to this directory, or absolute).\nLIBRARY = \"${skorva_py_to_lib}/$<TARGET_SONAME_FILE_NAME:skorva_shared>\"\n")
install(FILES ${skorva_py_sources} ${PROJECT_BINARY_DIR}/python-install/_location.py
  DESTINATION ${SKORVA_PYTHON_DIR}/skorva)
