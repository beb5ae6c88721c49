# Install rules: the header, the shared library, a CMake package and a
# pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Users name the library TavMtlComm::TavMtlComm, as inside this build.
set_target_properties(libTavMtlComm PROPERTIES EXPORT_NAME TavMtlComm)
install(TARGETS libTavMtlComm EXPORT TavMtlCommTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(TAVMTL_MSVC_ABI)
  # The debugger's view of the DLL, beside it.
  install(FILES $<TARGET_PDB_FILE:libTavMtlComm> DESTINATION ${CMAKE_INSTALL_BINDIR} OPTIONAL)
endif()
install(FILES
  include/TavMsAccess.h
  include/tavmtl/${TAVMTL_PLATFORM}/TavMsPlatformTypes.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/TavMtlComm)
install(EXPORT TavMtlCommTargets NAMESPACE TavMtlComm::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TavMtlComm)

configure_package_config_file(cmake/TavMtlCommConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/TavMtlCommConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TavMtlComm)
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/TavMtlCommConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/TavMtlCommConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/TavMtlCommConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TavMtlComm)

if(TAVMTL_MSVC_ABI)
  set(TAVMTL_PC_LIBS "-llibTavMtlComm")
  set(TAVMTL_PC_PRIVATE "-lws2_32 -lrpcrt4 -ladvapi32")
elseif(WIN32)
  set(TAVMTL_PC_LIBS "-lTavMtlComm")
  set(TAVMTL_PC_PRIVATE "-lws2_32 -lrpcrt4 -ladvapi32")
else()
  set(TAVMTL_PC_LIBS "-l:libTavMtlComm.so")
  set(TAVMTL_PC_PRIVATE "-pthread")
endif()
# The prefix is the one given at install time (cmake --install --prefix),
# so the file is written in two steps: everything else now, the prefix by
# the install script.
set(TAVMTL_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
configure_file(cmake/TavMtlComm.pc.in ${CMAKE_CURRENT_BINARY_DIR}/TavMtlComm.pc.stage @ONLY)
set(TAVMTL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
configure_file(cmake/TavMtlComm.pc.in ${CMAKE_CURRENT_BINARY_DIR}/TavMtlComm.pc @ONLY)
install(CODE "configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/TavMtlComm.pc.stage\"
  \"${CMAKE_CURRENT_BINARY_DIR}/pc-install/TavMtlComm.pc\" @ONLY)")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pc-install/TavMtlComm.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
