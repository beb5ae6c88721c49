# CPack runs this after it has packed: the archive is packed again from the
# same stage, and the symbols folder beside it, by scripts/pack-archive.py,
# whose archives hold nothing of the build but the files: sorted members,
# the time SOURCE_DATE_EPOCH (or the commit's, taken when the build was
# configured), root as owner, normal modes. The symbols archive unpacks
# into the same folder as the archive, putting each debug file beside its
# binary.
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(epoch STREQUAL "")
  set(epoch ${CPACK_TAVMTL_SOURCE_DATE_EPOCH})
endif()
set(symbols ${CPACK_TOPLEVEL_DIRECTORY}/symbols/${CPACK_PACKAGE_FILE_NAME})
foreach(archive ${CPACK_PACKAGE_FILES})
  string(REGEX MATCH "\\.(tar\\.gz|zip)$" extension "${archive}")
  if(NOT extension)
    message(FATAL_ERROR "cannot pack ${archive} again: only .tar.gz and .zip")
  endif()
  # Beside where CPack puts the archive (it packs in a folder of its own).
  get_filename_component(name "${archive}" NAME)
  string(REGEX REPLACE "\\.(tar\\.gz|zip)$" "-symbols${extension}" name "${name}")
  set(symbols_archive ${CPACK_PACKAGE_DIRECTORY}/${name})
  foreach(pair "${CPACK_TEMPORARY_INSTALL_DIRECTORY}|${archive}" "${symbols}|${symbols_archive}")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 folder)
    list(GET pair 1 out)
    execute_process(COMMAND ${CPACK_TAVMTL_PYTHON} ${CPACK_TAVMTL_SCRIPTS}/pack-archive.py
        --epoch ${epoch} ${folder} ${out}
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "packing ${out} failed")
    endif()
  endforeach()
  message(STATUS "symbols: ${symbols_archive}")
endforeach()
