# Install rules: the header, the shared library, a CMake package and a
# pkg-config file.
include(CMakePackageConfigHelpers)

# Users name the library TavMtlComm::TavMtlComm, as inside this build.
set_target_properties(libTavMtlComm PROPERTIES EXPORT_NAME TavMtlComm)
install(TARGETS libTavMtlComm EXPORT TavMtlCommTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(TAVMTL_MSVC_ABI)
  # Debuggers find the DLL's program database beside it; builds that write
  # their debug information into the DLL itself have none to install.
  install(FILES $<TARGET_PDB_FILE:libTavMtlComm> DESTINATION ${CMAKE_INSTALL_BINDIR} OPTIONAL)
endif()
install(FILES
  include/TavMsAccess.h
  include/TavMsVersion.h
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

# The library is libTavMtlComm.so, or libTavMtlComm.dll.a for mingw, both of
# which -lTavMtlComm finds; Microsoft's linkers look for libTavMtlComm.lib.
# On Linux the flags also give the program a runpath to the library's
# folder, so that a program built against an unpacked archive or a prefix
# outside the loader's paths starts as it is (Windows finds a DLL beside
# the program or on PATH instead). A library in one of the system's own
# folders (a Debian package's) needs no runpath.
if(TAVMTL_MSVC_ABI)
  set(TAVMTL_PC_LIBS "-llibTavMtlComm")
elseif(WIN32)
  set(TAVMTL_PC_LIBS "-lTavMtlComm")
elseif(CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  set(TAVMTL_PC_LIBS "-lTavMtlComm")
else()
  set(TAVMTL_PC_LIBS "-Wl,-rpath,\${libdir} -lTavMtlComm")
endif()
if(WIN32)
  set(TAVMTL_PC_PRIVATE "-lws2_32 -lrpcrt4 -ladvapi32")
else()
  set(TAVMTL_PC_PRIVATE "-pthread")
endif()
# The prefix is found from where the file lies, so an installed tree still
# works after it is moved: one ".." for each folder between the prefix and
# the pkgconfig folder.
set(TAVMTL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH TAVMTL_PC_TO_PREFIX /prefix/${TAVMTL_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" TAVMTL_PC_TO_PREFIX "${TAVMTL_PC_TO_PREFIX}")
configure_file(cmake/TavMtlComm.pc.in ${CMAKE_CURRENT_BINARY_DIR}/TavMtlComm.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TavMtlComm.pc DESTINATION ${TAVMTL_PC_DIR})
