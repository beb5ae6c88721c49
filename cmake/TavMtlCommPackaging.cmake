# Release archives with CPack: everything the install rules install (the
# library, headers, CMake package, pkg-config file, tools, documentation),
# as a .tar.gz on Linux and a ZIP on Windows, named with the version and the
# flavour, e.g. libTavMtlComm-1.0.0-linux-x86_64.tar.gz, and beside it the
# flavour's debug information in <name>-symbols.tar.gz (or .zip). They are
# made by `cmake --build <dir> --target package` (into <dir>/packages) or by
# scripts/release.sh for every flavour at once.
#
# Before CPack packs the staged files, the binaries are stripped and their
# debug information moved to the symbols folder, then (Windows) signed;
# afterwards both archives are packed again by scripts/pack-archive.py,
# which sorts the members and gives them the time SOURCE_DATE_EPOCH and
# root as their owner, so the same commit gives the same archives.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# A project that includes this one makes its own packages.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

if(TAVMTL_MSVC_ABI)
  set(flavour win32-msvc)
elseif(WIN32)
  set(flavour win32-mingw)
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" flavour)
endif()
set(TAVMTL_PACKAGE_FLAVOUR ${flavour} CACHE STRING
  "Flavour part of the release archive's name (linux-x86_64, win32-mingw, ...)")
set(TAVMTL_PACKAGE_FILE_NAME libTavMtlComm-${PROJECT_VERSION}-${TAVMTL_PACKAGE_FLAVOUR})

include(${CMAKE_CURRENT_LIST_DIR}/TavMtlCommSbom.cmake)

set(CPACK_PACKAGE_NAME libTavMtlComm)
set(CPACK_PACKAGE_VENDOR libTavMtlComm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Client library for the redundant management server pair")
set(CPACK_PACKAGE_FILE_NAME ${TAVMTL_PACKAGE_FILE_NAME})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()
# Archives only: no source package, no installers.
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_VERBATIM_VARIABLES ON)
# In the stage: the debug information out, then (Windows) the signatures
# in, so the signed files are the stripped ones. Then both archives packed
# again, reproducibly.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CPACK_TAVMTL_PYTHON ${Python3_EXECUTABLE})
set(CPACK_TAVMTL_SCRIPTS ${PROJECT_SOURCE_DIR}/scripts)
set(CPACK_TAVMTL_SOURCE_DATE_EPOCH ${TAVMTL_SOURCE_DATE_EPOCH})
set(CPACK_TAVMTL_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_TAVMTL_STRIP ${CMAKE_STRIP})
set(CPACK_TAVMTL_OBJDUMP ${CMAKE_OBJDUMP})
if(TAVMTL_MSVC_ABI)
  # The DLL's debug information is its .pdb; objdump only has to read PE.
  find_program(TAVMTL_LLVM_OBJDUMP NAMES llvm-objdump-14 llvm-objdump REQUIRED)
  set(CPACK_TAVMTL_OBJDUMP ${TAVMTL_LLVM_OBJDUMP})
endif()
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/TavMtlCommStrip.cmake)
if(WIN32)
  list(APPEND CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/TavMtlCommSign.cmake)
  set(CPACK_TAVMTL_SIGN_SCRIPT ${PROJECT_SOURCE_DIR}/scripts/sign-windows.sh)
endif()
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/TavMtlCommRepack.cmake)
include(CPack)

# The tests. The SBOM writer and the SPDX check of the release test.
if(TAVMTL_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME sbom_script
    COMMAND ${PROJECT_SOURCE_DIR}/tests/package/sbom_test.py ${PROJECT_SOURCE_DIR}/scripts/sbom.py)
  set_tests_properties(sbom_script PROPERTIES TIMEOUT 60 LABELS unit)
endif()

# The archive of this build, unpacked in a folder of its own, has what a
# user needs to build and run a program against it; it and its symbols
# archive are what a release scanner accepts (tests/package/check_release.py).
if(NOT (TAVMTL_BUILD_TESTS AND TAVMTL_SANITIZE STREQUAL ""))
  return()
endif()
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  return()  # nothing could run the consumer
endif()

set(archive_files
  ${CMAKE_INSTALL_INCLUDEDIR}/TavMtlComm/TavMsAccess.h
  ${CMAKE_INSTALL_INCLUDEDIR}/TavMtlComm/TavMsPlatformTypes.h
  ${CMAKE_INSTALL_LIBDIR}/cmake/TavMtlComm/TavMtlCommConfig.cmake
  ${CMAKE_INSTALL_LIBDIR}/cmake/TavMtlComm/TavMtlCommConfigVersion.cmake
  ${CMAKE_INSTALL_LIBDIR}/pkgconfig/TavMtlComm.pc
  ${CMAKE_INSTALL_DOCDIR}/README.md)
set(archive_links)
if(WIN32)
  list(APPEND archive_files
    ${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:libTavMtlComm>
    ${CMAKE_INSTALL_LIBDIR}/$<TARGET_LINKER_FILE_NAME:libTavMtlComm>
    ${CMAKE_INSTALL_DATADIR}/TavMtlComm/TavManagementTool.reg
    ${CMAKE_INSTALL_DATADIR}/TavMtlComm/TavManagementTool-unregister.reg)
  set(consumer_options -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
  if(MINGW)
    # A mingw program needs the compiler's runtime DLLs unless it links
    # them in; the consumer links them in, as this project's programs do.
    list(APPEND consumer_options -DCMAKE_EXE_LINKER_FLAGS=-static)
  endif()
  set(pkg_config "")
else()
  list(APPEND archive_files ${CMAKE_INSTALL_LIBDIR}/libTavMtlComm.so.${PROJECT_VERSION})
  list(APPEND archive_links
    ${CMAKE_INSTALL_LIBDIR}/libTavMtlComm.so
    ${CMAKE_INSTALL_LIBDIR}/libTavMtlComm.so.${PROJECT_VERSION_MAJOR})
  set(consumer_options)
  find_program(TAVMTL_PKG_CONFIG pkg-config)
  set(pkg_config ${TAVMTL_PKG_CONFIG})
endif()
set(archive_programs)
foreach(tool tavms-sim tavmsctl)
  if(TARGET ${tool})
    list(APPEND archive_programs ${CMAKE_INSTALL_BINDIR}/${tool}${CMAKE_EXECUTABLE_SUFFIX})
  endif()
  # Native builds make the tools' man pages and completions.
  if(TARGET ${tool} AND NOT CMAKE_CROSSCOMPILING)
    list(APPEND archive_files ${CMAKE_INSTALL_MANDIR}/man1/${tool}.1
      ${CMAKE_INSTALL_DATADIR}/bash-completion/completions/${tool})
  endif()
endforeach()

# The flavour's binutils: objdump and addr2line (mingw's, with their
# prefix), or llvm-symbolizer for the msvc DLL's .pdb.
get_filename_component(binutils_dir "${CMAKE_OBJDUMP}" DIRECTORY)
if(TAVMTL_MSVC_ABI)
  get_filename_component(binutils_dir "${TAVMTL_LLVM_OBJDUMP}" DIRECTORY)
endif()
set(release_check /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/package/check_release.py
  --flavour ${TAVMTL_PACKAGE_FLAVOUR} --version ${PROJECT_VERSION} --tools ${binutils_dir}
  --forbid ${PROJECT_SOURCE_DIR} --forbid ${CMAKE_BINARY_DIR})
add_test(NAME release_archive
  COMMAND ${CMAKE_COMMAND}
    -DPACKAGE_CONFIG=${CMAKE_BINARY_DIR}/CPackConfig.cmake
    -DPACKAGE_NAME=${TAVMTL_PACKAGE_FILE_NAME}
    "-DEXPECT_FILES=${archive_files}"
    "-DEXPECT_LINKS=${archive_links}"
    "-DEXPECT_PROGRAMS=${archive_programs}"
    -DCONSUMER_SOURCE=${PROJECT_SOURCE_DIR}/tests/package
    "-DCONSUMER_OPTIONS=${consumer_options}"
    "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
    -DEXE_SUFFIX=${CMAKE_EXECUTABLE_SUFFIX}
    -DRUNTIME_DIR=${CMAKE_INSTALL_BINDIR}
    -DWORK_DIR=${CMAKE_BINARY_DIR}/release-archive-check
    -DGENERATOR=${CMAKE_GENERATOR}
    -DPKG_CONFIG=${pkg_config}
    "-DRELEASE_CHECK=${release_check}"
    -P ${PROJECT_SOURCE_DIR}/tests/package/check.cmake)
# The package check installs from the same build tree, and both write the
# pkg-config file's staging copy there: never at the same time.
set_tests_properties(release_archive PROPERTIES TIMEOUT 300 LABELS package DEPENDS package_consumer)

# The archive packed with and without a throwaway certificate: signed, every
# Windows binary in it verifies and still runs under Wine (the msvc
# flavour's ABI test loads the signed DLL and reads its resources).
if(WIN32)
  set(signed_test_program -)
  if(TARGET abi_test)
    set(signed_test_program $<TARGET_FILE:abi_test> load resources)
  endif()
  add_test(NAME signed_release
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/signing.sh
      ${CMAKE_BINARY_DIR}/CPackConfig.cmake ${TAVMTL_PACKAGE_FILE_NAME}
      ${CMAKE_BINARY_DIR}/signing-check ${signed_test_program} -- ${CMAKE_CROSSCOMPILING_EMULATOR})
  # It packs from the same build tree as the other package tests.
  set_tests_properties(signed_release PROPERTIES TIMEOUT 300 LABELS package
    DEPENDS "release_archive;package_consumer;abi_package_consumer")
endif()
