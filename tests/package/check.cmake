# Puts the build into a fresh prefix, builds the consumer project against
# it, runs it, and asks pkg-config for the flags. The prefix is either an
# install of the build tree or the unpacked release archive of the build.
# Variables: CONSUMER_SOURCE, WORK_DIR, GENERATOR, PKG_CONFIG and
#   BUILD_DIR                     install the build tree at BUILD_DIR, or
#   PACKAGE_CONFIG, PACKAGE_NAME  make the archive with this CPack
#                                 configuration and unpack it;
#   EXPECT_FILES, EXPECT_LINKS    paths the prefix must hold, as files and
#                                 as symbolic links;
#   CONSUMER_OPTIONS              extra configure options of the consumer;
#   EMULATOR, EXE_SUFFIX          how to run the consumer (cross builds);
#   RUNTIME_DIR                   the prefix's folder of DLLs, searched when
#                                 the consumer runs under an emulator;
#   EXPECT_PROGRAMS               programs of the prefix that must start
#                                 from there (run with --help);
#   TOOLCHAIN_FILE                the consumer's toolchain (cross builds);
#   RELEASE_CHECK                 a command (a list) that checks the archive
#                                 and its symbols archive, given as
#                                 --archive and --symbols;
#   RUNNER, CONSUMER_ARGS         a command (a list) that runs the consumer
#                                 instead, with these arguments; the
#                                 consumer then gets the prefix's DLLs
#                                 beside it, as a program is deployed.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

if(PACKAGE_CONFIG)
  run(cpack --config ${PACKAGE_CONFIG} -B ${WORK_DIR}/archive)
  file(GLOB archive ${WORK_DIR}/archive/${PACKAGE_NAME}.*)
  if(NOT archive)
    message(FATAL_ERROR "cpack made no archive ${PACKAGE_NAME}.*:\n${last_output}")
  endif()
  message(STATUS "archive: ${archive}")
  if(RELEASE_CHECK)
    string(REGEX REPLACE "\\.(tar\\.gz|zip)$" "-symbols.\\1" symbols "${archive}")
    run(${RELEASE_CHECK} --archive ${archive} --symbols ${symbols})
    message(STATUS "${last_output}")
  endif()
  file(MAKE_DIRECTORY ${WORK_DIR}/unpacked)
  run(${CMAKE_COMMAND} -E chdir ${WORK_DIR}/unpacked ${CMAKE_COMMAND} -E tar xf ${archive})
  set(prefix ${WORK_DIR}/unpacked/${PACKAGE_NAME})
else()
  set(prefix ${WORK_DIR}/prefix)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
endif()

foreach(path ${EXPECT_FILES})
  if(NOT EXISTS ${prefix}/${path} OR IS_DIRECTORY ${prefix}/${path})
    message(SEND_ERROR "missing: ${path}")
  endif()
endforeach()
foreach(path ${EXPECT_LINKS})
  if(NOT IS_SYMLINK ${prefix}/${path} OR NOT EXISTS ${prefix}/${path})
    message(SEND_ERROR "missing or not a working link: ${path}")
  endif()
endforeach()

set(toolchain)
if(TOOLCHAIN_FILE)
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} ${toolchain} ${CONSUMER_OPTIONS})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
if(EMULATOR)
  # Wine searches WINEPATH for DLLs, as Windows searches PATH.
  set(launcher ${CMAKE_COMMAND} -E env WINEPATH=${prefix}/${RUNTIME_DIR} ${EMULATOR})
endif()
if(RUNNER)
  file(GLOB dlls ${prefix}/bin/*.dll)
  if(dlls)
    file(COPY ${dlls} DESTINATION ${WORK_DIR}/consumer)
  endif()
  file(GLOB consumer ${WORK_DIR}/consumer/consumer ${WORK_DIR}/consumer/consumer.exe)
  run(${RUNNER} ${consumer} ${CONSUMER_ARGS})
else()
  run(${launcher} ${WORK_DIR}/consumer/consumer${EXE_SUFFIX})
endif()
message(STATUS "consumer: ${last_output}")
foreach(program ${EXPECT_PROGRAMS})
  run(${launcher} ${prefix}/${program} --help)
endforeach()

# pkg-config's flags for the package installed in `root`: they point into
# `root` and alone build and link a program that runs.
function(check_pkg_config root)
  file(GLOB pc_dirs ${root}/lib*/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "${pc_dirs}")
  run(${PKG_CONFIG} --cflags --libs TavMtlComm)
  string(STRIP "${last_output}" flags)
  message(STATUS "pkg-config: ${flags}")
  # The flags may name the folders through the .pc file's own location.
  get_filename_component(real_root ${root} REALPATH)
  set(include_seen FALSE)
  set(lib_seen FALSE)
  separate_arguments(flag_list UNIX_COMMAND "${flags}")
  foreach(flag ${flag_list})
    if(flag MATCHES "^-([IL])(.*)")
      set(kind ${CMAKE_MATCH_1})
      get_filename_component(dir "${CMAKE_MATCH_2}" REALPATH)
      string(FIND "${dir}" "${real_root}/lib" lib_at)
      if(kind STREQUAL "I" AND dir STREQUAL "${real_root}/include/TavMtlComm")
        set(include_seen TRUE)
      elseif(kind STREQUAL "L" AND lib_at EQUAL 0)
        set(lib_seen TRUE)
      endif()
    endif()
  endforeach()
  if(NOT include_seen OR NOT lib_seen)
    message(FATAL_ERROR "pkg-config flags do not point into ${root}: ${flags}")
  endif()
  # The flags alone must build and link a program that starts, with no
  # LD_LIBRARY_PATH: they carry the runpath to the library.
  run(c++ -std=c++17 ${CONSUMER_SOURCE}/main.cpp ${flag_list} -o ${WORK_DIR}/pc-consumer)
  run(${WORK_DIR}/pc-consumer)
  check_readme_example(${root} "${flag_list}")
endfunction()

# The C++ example of the README in the prefix, as written, built with the
# pkg-config flags; it connects to addresses of a real pair, so it is
# linked and its libraries resolved, but never run.
function(check_readme_example root flags)
  file(GLOB readme ${root}/share/doc/*/README.md)
  if(NOT readme)
    message(FATAL_ERROR "no README.md in ${root}/share/doc")
  endif()
  file(READ ${readme} text)
  string(FIND "${text}" "```cpp\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${readme} has no C++ example")
  endif()
  math(EXPR start "${start} + 7")
  string(SUBSTRING "${text}" ${start} -1 text)
  string(FIND "${text}" "```" end)
  string(SUBSTRING "${text}" 0 ${end} example)
  file(WRITE ${WORK_DIR}/readme-example.cpp "${example}")
  run(c++ -std=c++17 -Wall -Werror ${WORK_DIR}/readme-example.cpp ${flags} -o ${WORK_DIR}/readme-example)
  run(ldd ${WORK_DIR}/readme-example)
  if(last_output MATCHES "not found")
    message(FATAL_ERROR "the README's example would not start:\n${last_output}")
  endif()
endfunction()

if(PKG_CONFIG)
  check_pkg_config(${prefix})
  # The pkg-config file finds its prefix from where it lies: the same flags
  # serve after the installed tree is moved.
  file(RENAME ${prefix} ${WORK_DIR}/moved)
  check_pkg_config(${WORK_DIR}/moved)
endif()
