# SKORVA_PRELOAD: the sanitizer runtimes that a program not built with them
# (the Python interpreter) must preload to load this build's libskorva.so;
# empty for a build without sanitizers. ThreadSanitizer's is not offered:
# the Python suites do not run in that build.
set(SKORVA_PRELOAD "")
if(SKORVA_SANITIZE MATCHES "address")
  foreach(runtime IN ITEMS libasan.so libubsan.so)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(APPEND SKORVA_PRELOAD " ${path}")
  endforeach()
  string(STRIP "${SKORVA_PRELOAD}" SKORVA_PRELOAD)
endif()
