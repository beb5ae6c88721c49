# Install rules: the header, the shared library, a CMake package and a
# pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS libTavMtlComm EXPORT TavMtlCommTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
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

if(WIN32)
  set(TAVMTL_PC_LIBS "-lTavMtlComm")
  set(TAVMTL_PC_PRIVATE "-lws2_32 -lrpcrt4 -ladvapi32")
else()
  set(TAVMTL_PC_LIBS "-l:libTavMtlComm.so")
  set(TAVMTL_PC_PRIVATE "-pthread")
endif()
configure_file(cmake/TavMtlComm.pc.in ${CMAKE_CURRENT_BINARY_DIR}/TavMtlComm.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TavMtlComm.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
