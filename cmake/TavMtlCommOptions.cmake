# Compiler settings shared by every target of the project.

set(TAVMTL_SANITIZE "" CACHE STRING
  "Sanitizers to build with: empty, address (with undefined) or thread")

if(TAVMTL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(TAVMTL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # g++ warns that ThreadSanitizer does not model std::atomic_thread_fence,
  # which asio uses; the warning is about the tool, not about our code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
elseif(NOT TAVMTL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TAVMTL_SANITIZE must be empty, address or thread")
endif()

if(MINGW)
  # Binaries that need no DLL beyond the system's.
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()

# Microsoft's C++ ABI (clang in MSVC mode): the DLL that Visual C++
# programs link.
if(WIN32 AND (MSVC OR CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC"))
  set(TAVMTL_MSVC_ABI ON)
else()
  set(TAVMTL_MSVC_ABI OFF)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/TavMtlCommHardening.cmake)

if(MINGW AND CMAKE_CROSSCOMPILING)
  # The header-only libraries the tests and tools use (asio, Boost.Beast, CLI11,
  # nlohmann-json) come from the build machine's /usr/include, which the
  # cross compiler must not search as a whole: it would take the host's C
  # library headers for its own. CLI11's and nlohmann-json's CMake packages
  # name /usr/include whole, so here a directory of links to just those
  # headers serves instead, for all of them.
  set(TAVMTL_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${TAVMTL_HOST_HEADERS})
  foreach(entry asio.hpp asio CLI nlohmann boost)
    if(EXISTS /usr/include/${entry} AND NOT EXISTS ${TAVMTL_HOST_HEADERS}/${entry})
      file(CREATE_LINK /usr/include/${entry} ${TAVMTL_HOST_HEADERS}/${entry} SYMBOLIC)
    endif()
  endforeach()
  include_directories(SYSTEM ${TAVMTL_HOST_HEADERS})
endif()

# Warnings are errors for this project's developers and CI: the presets
# turn TAVMTL_WERROR on. A plain build leaves it off, so a compiler newer
# or older than ours (with its own false positives) never stops someone
# who only builds the project. A project that builds the library as its
# subproject decides for its build itself (CMAKE_COMPILE_WARNING_AS_ERROR).
# `cmake --compile-no-warning-as-error` turns them back into warnings in a
# preset's build too.
option(TAVMTL_WERROR "Treat warnings as errors in the project's own targets" OFF)
function(tavmtl_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(PROJECT_IS_TOP_LEVEL AND TAVMTL_WERROR)
    set_target_properties(${target} PROPERTIES COMPILE_WARNING_AS_ERROR ON)
  endif()
endfunction()

# Finding the tests' programs can take long under Wine, which starts
# slowly, and the first start of a fresh prefix more so.
if(CMAKE_CROSSCOMPILING)
  set(TAVMTL_DISCOVERY_TIMEOUT 300)
else()
  set(TAVMTL_DISCOVERY_TIMEOUT 30)
endif()

# The tools folder of a native build (tavms-sim, tavmsctl), which the
# Windows flavours' tests run beside their own programs; scripts/test.sh
# passes it. Tests that need it are left out when it is empty.
set(TAVMTL_NATIVE_TOOLS "" CACHE PATH
  "Folder with the native tavms-sim and tavmsctl, for the Windows flavours' tests")

# Under Wine the prefix is made once, before any test program runs or is
# listed: programs started at once would otherwise race to create it. Test
# programs depend on the target tavmtl_wine_prefix this makes.
function(tavmtl_wine_prefix_target)
  if(NOT (CMAKE_CROSSCOMPILING AND WIN32))
    return()
  endif()
  set(ready ${CMAKE_CURRENT_BINARY_DIR}/wineprefix.stamp)
  add_custom_command(OUTPUT ${ready}
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init
    COMMAND env WINEPREFIX=${TAVMTL_WINEPREFIX} wineserver --wait
    COMMAND ${CMAKE_COMMAND} -E touch ${ready}
    COMMENT "Preparing the Wine prefix ${TAVMTL_WINEPREFIX}"
    VERBATIM)
  add_custom_target(tavmtl_wine_prefix DEPENDS ${ready})
endfunction()
