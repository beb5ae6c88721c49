# CPack runs this once the archive's files are staged and before it packs
# them: with a certificate named in TAVMTL_SIGN_CERT, every Windows binary
# of the stage is signed (scripts/sign-windows.sh reads the rest of the
# signing settings from the environment); without one the archive is
# packed unsigned, and says so here.
if("$ENV{TAVMTL_SIGN_CERT}" STREQUAL "")
  message(STATUS "NOT SIGNED: TAVMTL_SIGN_CERT names no certificate, "
    "so the Windows binaries of ${CPACK_PACKAGE_FILE_NAME} are packed unsigned")
  return()
endif()
execute_process(COMMAND bash ${CPACK_TAVMTL_SIGN_SCRIPT} ${CPACK_TEMPORARY_INSTALL_DIRECTORY}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "signing the Windows binaries of ${CPACK_PACKAGE_FILE_NAME} failed")
endif()
