# The release's software bill of materials: an SPDX 2.3 JSON file in the
# documentation folder of each archive, naming the library with its version
# and every third-party component compiled into the flavour's binaries
# (header-only libraries the tools include, and the compiler's and the C
# runtime's libraries that mingw links in statically), with version and
# licence. THIRD-PARTY-NOTICES.md carries their licence texts.
#
# TAVMTL_SOURCE_DATE_EPOCH: the time written into the SBOM and given to
# every member of the archives: SOURCE_DATE_EPOCH from the environment, else
# the commit's time, else 1980-01-01 (the earliest a ZIP can hold).

set(TAVMTL_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(TAVMTL_SOURCE_DATE_EPOCH STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE TAVMTL_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
  endif()
endif()
if(NOT TAVMTL_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  set(TAVMTL_SOURCE_DATE_EPOCH 315532800)
endif()

# The version a header states: each regular expression's first group,
# joined with dots (one expression may also capture a whole version).
function(tavmtl_header_version out header)
  set(${out} NOASSERTION PARENT_SCOPE)
  foreach(dir ${TAVMTL_HOST_HEADERS} /usr/include /usr/share/mingw-w64/include)
    if(EXISTS ${dir}/${header})
      file(READ ${dir}/${header} text)
      set(parts)
      foreach(pattern ${ARGN})
        if(NOT text MATCHES "${pattern}")
          return()
        endif()
        list(APPEND parts ${CMAKE_MATCH_1})
      endforeach()
      list(JOIN parts . version)
      set(${out} ${version} PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

set(TAVMTL_SBOM_COMPONENTS)
macro(tavmtl_sbom_component name version licence supplier homepage)
  list(APPEND TAVMTL_SBOM_COMPONENTS "${name}|${version}|${licence}|Organization: ${supplier}|${homepage}")
endmacro()

# Every GCC build links parts of the compiler's runtime into each image
# (start files, libgcc helpers, libstdc++'s templates; mingw links libgcc,
# libssp and libstdc++ whole, statically), under the runtime exception.
# The msvc flavour's images link only the project's own start-up library
# and Windows' DLLs.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR (TARGET tavmsctl AND NOT TAVMTL_MSVC_ABI))
  set(what "GCC runtime libraries (libgcc, libstdc++)")
  if(MINGW)
    set(what "GCC runtime libraries (libgcc, libssp, libstdc++)")
  endif()
  tavmtl_sbom_component("${what}" ${CMAKE_CXX_COMPILER_VERSION}
    "GPL-3.0-or-later WITH GCC-exception-3.1" "Free Software Foundation" https://gcc.gnu.org/)
endif()
if(MINGW)
  tavmtl_header_version(mingw_version _mingw_mac.h
    "__MINGW64_VERSION_MAJOR ([0-9]+)" "__MINGW64_VERSION_MINOR ([0-9]+)" "__MINGW64_VERSION_BUGFIX ([0-9]+)")
  tavmtl_sbom_component("mingw-w64 runtime" ${mingw_version} ZPL-2.1
    "mingw-w64 project" https://www.mingw-w64.org/)
  tavmtl_sbom_component("mingw-w64 winpthreads" ${mingw_version} MIT
    "mingw-w64 project" https://www.mingw-w64.org/)
endif()
if(TARGET tavmsctl)
  tavmtl_header_version(cli11_version CLI/Version.hpp
    "CLI11_VERSION_MAJOR ([0-9]+)" "CLI11_VERSION_MINOR ([0-9]+)" "CLI11_VERSION_PATCH ([0-9]+)")
  tavmtl_sbom_component(CLI11 ${cli11_version} BSD-3-Clause CLIUtils https://github.com/CLIUtils/CLI11)
  tavmtl_header_version(json_version nlohmann/detail/abi_macros.hpp
    "NLOHMANN_JSON_VERSION_MAJOR ([0-9]+)" "NLOHMANN_JSON_VERSION_MINOR ([0-9]+)"
    "NLOHMANN_JSON_VERSION_PATCH ([0-9]+)")
  tavmtl_sbom_component(nlohmann-json ${json_version} MIT "Niels Lohmann" https://github.com/nlohmann/json)
  tavmtl_header_version(asio_version asio/version.hpp "ASIO_VERSION [0-9]+ // ([0-9.]+)")
  tavmtl_sbom_component(asio ${asio_version} BSL-1.0 "Christopher M. Kohlhoff" https://think-async.com/Asio/)
  tavmtl_header_version(boost_version boost/version.hpp "BOOST_LIB_VERSION \"([0-9_]+)\"")
  string(REPLACE _ . boost_version ${boost_version})
  tavmtl_sbom_component("Boost (Beast, Asio)" ${boost_version} BSL-1.0 "Boost" https://www.boost.org/)
endif()

set(TAVMTL_SBOM_FILE ${CMAKE_BINARY_DIR}/${TAVMTL_PACKAGE_FILE_NAME}.spdx.json)
set(sbom_arguments)
foreach(component ${TAVMTL_SBOM_COMPONENTS})
  list(APPEND sbom_arguments --component "${component}")
endforeach()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/sbom.py
    --out ${TAVMTL_SBOM_FILE} --name libTavMtlComm --version ${PROJECT_VERSION}
    --archive ${TAVMTL_PACKAGE_FILE_NAME} --epoch ${TAVMTL_SOURCE_DATE_EPOCH} ${sbom_arguments}
  COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/sbom.py)
install(FILES ${TAVMTL_SBOM_FILE} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The mingw-w64 runtime's files carry several licences; Debian's list of
# them goes into the archive whole.
set(TAVMTL_MINGW_COPYRIGHT /usr/share/doc/mingw-w64-i686-dev/copyright)
if(MINGW AND EXISTS ${TAVMTL_MINGW_COPYRIGHT})
  install(FILES ${TAVMTL_MINGW_COPYRIGHT} RENAME mingw-w64-copyright
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/third-party)
endif()
