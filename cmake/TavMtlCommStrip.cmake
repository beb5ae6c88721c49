# CPack runs this once the archive's files are staged and before it signs
# and packs them: every binary of the stage is stripped, its debug
# information kept in the symbols folder (a .debug file with a debug link
# to it, or the msvc DLL's .pdb), which TavMtlCommRepack.cmake packs into
# the symbols archive.
set(symbols ${CPACK_TOPLEVEL_DIRECTORY}/symbols/${CPACK_PACKAGE_FILE_NAME})
file(REMOVE_RECURSE ${symbols})
execute_process(COMMAND ${CPACK_TAVMTL_PYTHON} ${CPACK_TAVMTL_SCRIPTS}/split-debug.py
    --objcopy ${CPACK_TAVMTL_OBJCOPY} --objdump ${CPACK_TAVMTL_OBJDUMP} --strip ${CPACK_TAVMTL_STRIP}
    ${CPACK_TEMPORARY_INSTALL_DIRECTORY} ${symbols}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "moving the debug information out of ${CPACK_PACKAGE_FILE_NAME} failed")
endif()
