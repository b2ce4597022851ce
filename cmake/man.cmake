# The manual page skorva(1), written in scdoc's source format in
# docs/skorva.1.scd, with the version filled in by CMake, then turned into
# man(7) by scdoc. SKORVA_MAN_PAGE names the built page.
option(SKORVA_MAN "Build and install the manual page skorva(1) (needs scdoc)" ON)
if(SKORVA_MAN)
  find_program(SKORVA_SCDOC scdoc REQUIRED)
  set(SKORVA_MAN_SOURCE ${PROJECT_BINARY_DIR}/docs/skorva.1.scd)
  set(SKORVA_MAN_PAGE ${PROJECT_BINARY_DIR}/docs/skorva.1)
  configure_file(${PROJECT_SOURCE_DIR}/docs/skorva.1.scd ${SKORVA_MAN_SOURCE} @ONLY)
  add_custom_command(OUTPUT ${SKORVA_MAN_PAGE}
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${SKORVA_SCDOC} -DINPUT=${SKORVA_MAN_SOURCE}
            -DOUTPUT=${SKORVA_MAN_PAGE} -P ${CMAKE_CURRENT_LIST_DIR}/scdoc.cmake
    DEPENDS ${SKORVA_MAN_SOURCE} ${CMAKE_CURRENT_LIST_DIR}/scdoc.cmake
    COMMENT "Building the manual page skorva(1)"
    VERBATIM)
  add_custom_target(skorva_man ALL DEPENDS ${SKORVA_MAN_PAGE})
endif()
