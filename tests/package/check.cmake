# Installs the build into a fresh prefix, builds the consumer project
# against it, runs it, and asks pkg-config for the flags.
# Variables: BUILD_DIR, CONSUMER_SOURCE, WORK_DIR, GENERATOR, PKG_CONFIG;
# for a cross build also TOOLCHAIN_FILE, RUNNER (the command that runs the
# consumer, a list) and CONSUMER_ARGS. A cross-built consumer gets the
# installed DLL beside it, as a program is deployed.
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

if(PKG_CONFIG)
  file(GLOB pc_dirs ${prefix}/lib*/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "${pc_dirs}")
  run(${PKG_CONFIG} --cflags --libs TavMtlComm)
  string(STRIP "${last_output}" flags)
  message(STATUS "pkg-config: ${flags}")
  if(NOT flags MATCHES "-I${prefix}/include/TavMtlComm" OR NOT flags MATCHES "-L${prefix}/lib")
    message(FATAL_ERROR "pkg-config flags do not point into ${prefix}: ${flags}")
  endif()
  # The flags alone must build and link a program.
  separate_arguments(flag_list UNIX_COMMAND "${flags}")
  run(c++ -std=c++17 ${CONSUMER_SOURCE}/main.cpp ${flag_list} -o ${WORK_DIR}/pc-consumer)
  file(GLOB libdirs ${prefix}/lib*)
  set(ENV{LD_LIBRARY_PATH} "${libdirs}")
  run(${WORK_DIR}/pc-consumer)
endif()
