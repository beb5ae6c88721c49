# Installs the build into a fresh prefix, builds the consumer project
# against it, runs it, and asks pkg-config for the flags.
# Variables: BUILD_DIR, CONSUMER_SOURCE, WORK_DIR, GENERATOR, PKG_CONFIG;
# for a cross build also TOOLCHAIN_FILE, RUNNER (the command that runs the
# consumer, a list) and CONSUMER_ARGS. A cross-built consumer gets the
# installed DLL beside it, as a program is deployed.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(toolchain)
if(TOOLCHAIN_FILE)
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} ${toolchain})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
file(GLOB dlls ${prefix}/bin/*.dll)
if(dlls)
  file(COPY ${dlls} DESTINATION ${WORK_DIR}/consumer)
endif()
file(GLOB consumer ${WORK_DIR}/consumer/consumer ${WORK_DIR}/consumer/consumer.exe)
run(${RUNNER} ${consumer} ${CONSUMER_ARGS})
message(STATUS "consumer: ${last_output}")

# pkg-config's flags for the package installed in `root`: they point into
# `root` and alone build and link a program that runs.
function(check_pkg_config root)
  file(GLOB pc_dirs ${root}/lib*/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "${pc_dirs}")
  run(${PKG_CONFIG} --cflags --libs TavMtlComm)
  string(STRIP "${last_output}" flags)
  message(STATUS "pkg-config: ${flags}")
  separate_arguments(flag_list UNIX_COMMAND "${flags}")
  set(dirs "")
  foreach(flag ${flag_list})
    if(flag MATCHES "^-[IL](.*)$")
      cmake_path(SET dir NORMALIZE "${CMAKE_MATCH_1}")
      list(APPEND dirs "${dir}")
    endif()
  endforeach()
  if(NOT "${root}/include/TavMtlComm" IN_LIST dirs OR NOT dirs MATCHES "(^|;)${root}/lib")
    message(FATAL_ERROR "pkg-config flags do not point into ${root}: ${flags}")
  endif()
  run(c++ -std=c++17 ${CONSUMER_SOURCE}/main.cpp ${flag_list} -o ${WORK_DIR}/pc-consumer)
  file(GLOB libdirs ${root}/lib*)
  set(ENV{LD_LIBRARY_PATH} "${libdirs}")
  run(${WORK_DIR}/pc-consumer)
endfunction()

if(PKG_CONFIG)
  check_pkg_config(${prefix})
  # The pkg-config file finds its prefix from where it lies: the same flags
  # serve after the installed tree is moved.
  file(RENAME ${prefix} ${WORK_DIR}/moved)
  check_pkg_config(${WORK_DIR}/moved)
endif()
