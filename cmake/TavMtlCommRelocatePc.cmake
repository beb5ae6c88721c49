# Run by CPack on its staging folder before it packs it: points the
# pkg-config file's prefix at the file's own location (${pcfiledir}), so the
# file stays right wherever the archive is unpacked.
file(GLOB_RECURSE pc_files ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/pkgconfig/TavMtlComm.pc)
foreach(pc ${pc_files})
  get_filename_component(pc_dir ${pc} DIRECTORY)
  file(RELATIVE_PATH up ${pc_dir} ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
  string(REGEX REPLACE "/$" "" up "${up}")
  file(READ ${pc} text)
  string(REGEX REPLACE "(^|\n)prefix=[^\n]*" "\\1prefix=\${pcfiledir}/${up}" text "${text}")
  file(WRITE ${pc} "${text}")
endforeach()
