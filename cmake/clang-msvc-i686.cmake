# Cross build for 32-bit Windows in Microsoft's C++ ABI (the DLL that Visual
# C++ programs link): clang in MSVC mode, lld-link, and Wine's Windows
# headers and import libraries in place of a Microsoft SDK. Programs run
# under Wine.
#
# Neither a C++ standard library nor Microsoft's C runtime start-up objects
# exist here. Compiles see only clang's own headers and Wine's C runtime and
# Windows headers (-nostdinc), so nothing can include a C++ library header;
# links see only the libraries named below (/nodefaultlib), among them a
# small start-up library of our own that runs static initialisers and
# supplies the stack cookie and the load configuration.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)

set(TAVMTL_MSVC_TARGET i686-pc-windows-msvc)
find_program(TAVMTL_MSVC_CLANG NAMES clang++-14 REQUIRED)
find_program(TAVMTL_MSVC_CLANG_C NAMES clang-14 REQUIRED)
find_program(TAVMTL_LLVM_NM NAMES llvm-nm-14 REQUIRED)
find_program(TAVMTL_LLVM_DLLTOOL NAMES llvm-dlltool-14 REQUIRED)
find_program(TAVMTL_LLVM_LIB NAMES llvm-lib-14 REQUIRED)
set(CMAKE_CXX_COMPILER ${TAVMTL_MSVC_CLANG})
set(CMAKE_CXX_COMPILER_TARGET ${TAVMTL_MSVC_TARGET})
find_program(CMAKE_AR NAMES llvm-ar-14 REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib-14 REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES llvm-rc-14 REQUIRED)
find_program(CMAKE_MT NAMES llvm-mt-14 llvm-mt)

set(TAVMTL_WINE_INCLUDE /usr/include/wine/wine CACHE PATH
    "Wine's headers (with the windows and msvcrt folders)")
set(TAVMTL_WINE_LIBS /usr/lib/i386-linux-gnu/wine/i386-windows CACHE PATH
    "Wine's i386 PE import libraries")

# Short import libraries and the start-up library, made in the build tree
# when missing or older than what they are made from (try_compile projects
# get the folder of the tree that started them).
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVMTL_MSVC_RUNTIME)
if(NOT TAVMTL_MSVC_RUNTIME)
  set(TAVMTL_MSVC_RUNTIME ${CMAKE_BINARY_DIR}/msvc-runtime)
endif()
set(TAVMTL_MSVC_SUPPORT ${CMAKE_CURRENT_LIST_DIR}/msvc)

execute_process(COMMAND ${TAVMTL_MSVC_CLANG} -print-resource-dir
  OUTPUT_VARIABLE TAVMTL_CLANG_RESOURCES OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)

# The headers: -nostdinc drops every default folder; clang's own (for
# stddef.h, the intrinsics), Wine's C runtime and Windows headers come back
# as system folders. WINE_UNICODE_NATIVE makes WCHAR wchar_t, as in
# Microsoft's headers; the force-included header mends what Wine's headers
# get wrong under clang.
set(TAVMTL_MSVC_COMPILE_FLAGS
  -nostdinc
  -isystem ${TAVMTL_CLANG_RESOURCES}/include
  -isystem ${TAVMTL_WINE_INCLUDE}/msvcrt
  -isystem ${TAVMTL_WINE_INCLUDE}/windows
  -DWINE_UNICODE_NATIVE
  -include ${TAVMTL_MSVC_SUPPORT}/wine-compat.h
  # No C++ runtime to unwind or to describe types.
  -fno-exceptions -fno-rtti)
# What Visual C++ gives a release build by default: stack cookies (/GS) in
# every function with an array or an address-taken local, and control flow
# guard checks before indirect calls (/guard:cf). The start-up library
# supplies the cookie, its check and the load configuration they need.
set(TAVMTL_MSVC_HARDENING_FLAGS -fstack-protector-strong -Xclang -cfguard)
list(APPEND TAVMTL_MSVC_COMPILE_FLAGS ${TAVMTL_MSVC_HARDENING_FLAGS})
list(JOIN TAVMTL_MSVC_COMPILE_FLAGS " " TAVMTL_MSVC_FLAGS_STRING)
set(CMAKE_CXX_FLAGS_INIT "${TAVMTL_MSVC_FLAGS_STRING}")

# The C runtime DLL is ucrtbase.dll, the one Visual C++ programs use. ntdll
# exports the helpers the compiler calls on i386 (the stack probe _chkstk,
# 64-bit division), which Microsoft's C runtime would link statically.
# version.dll is the version API, for the tests of the DLL's version
# resource.
set(TAVMTL_MSVC_SYSTEM_LIBS kernel32 ucrtbase ntdll ws2_32 rpcrt4 advapi32 version)
set(TAVMTL_MSVC_STARTUP ${TAVMTL_MSVC_RUNTIME}/tavmtl_startup.lib)
file(GLOB TAVMTL_MSVC_RUNTIME_SOURCES ${TAVMTL_MSVC_SUPPORT}/*.* ${TAVMTL_MSVC_SUPPORT}/startup/*)
# This file names the import libraries to make.
list(APPEND TAVMTL_MSVC_RUNTIME_SOURCES ${CMAKE_CURRENT_LIST_FILE})
# IS_NEWER_THAN is also true when the library is missing.
set(TAVMTL_MSVC_RUNTIME_STALE OFF)
foreach(source ${TAVMTL_MSVC_RUNTIME_SOURCES})
  if(${source} IS_NEWER_THAN ${TAVMTL_MSVC_STARTUP})
    set(TAVMTL_MSVC_RUNTIME_STALE ON)
  endif()
endforeach()
if(TAVMTL_MSVC_RUNTIME_STALE)
  foreach(name ${TAVMTL_MSVC_SYSTEM_LIBS})
    execute_process(COMMAND sh ${TAVMTL_MSVC_SUPPORT}/short-import-lib.sh
        ${TAVMTL_LLVM_NM} ${TAVMTL_LLVM_DLLTOOL} ${TAVMTL_WINE_LIBS} ${name}
        ${TAVMTL_MSVC_RUNTIME}
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  set(objects)
  foreach(part common dll exe security loadcfg)
    execute_process(COMMAND ${TAVMTL_MSVC_CLANG_C} --target=${TAVMTL_MSVC_TARGET}
        ${TAVMTL_MSVC_COMPILE_FLAGS} -Wall -Wextra -Werror -O2 -x c
        -c ${TAVMTL_MSVC_SUPPORT}/startup/${part}.c
        -o ${TAVMTL_MSVC_RUNTIME}/startup-${part}.obj
      COMMAND_ERROR_IS_FATAL ANY)
    list(APPEND objects startup-${part}.obj)
  endforeach()
  # Members named without the folder, which images' program databases
  # name as the objects they were linked from.
  execute_process(COMMAND ${TAVMTL_LLVM_LIB} /out:${TAVMTL_MSVC_STARTUP} ${objects}
    WORKING_DIRECTORY ${TAVMTL_MSVC_RUNTIME}
    COMMAND_ERROR_IS_FATAL ANY)
endif()

# Every link names all it uses: the start-up library, the C runtime, the
# system DLLs; CMake's list of Microsoft's default libraries, and the
# default-library records the compiler writes into objects, are dropped.
# /safeseh: every object and import must be safe for the exception
# handler table of an i386 image; an image without handlers (the library's
# code has none) is marked as having no SEH at all. /guard:cf writes the
# table of valid call targets and marks the image for control flow guard;
# /cetcompat marks it as compatible with the shadow stack; /dynamicbase and
# /nxcompat (ASLR and no execution of data) are lld-link's defaults, named
# so that they stay (lld-link 14 cannot write the PE checksum: the project
# writes it after each link, cmake/TavMtlCommHardening.cmake). For reproducible
# images: /Brepro puts a hash of the image where the link time would go,
# the image names its program database by file name alone (/pdbaltpath),
# and the database's relative paths are made absolute against a fixed
# folder rather than the build folder (/pdbsourcepath).
set(TAVMTL_MSVC_LINK_FLAGS
  "-L${TAVMTL_MSVC_RUNTIME} -Xlinker /nodefaultlib -Xlinker /safeseh -Xlinker /guard:cf -Xlinker /cetcompat -Xlinker /dynamicbase -Xlinker /nxcompat -Xlinker /Brepro -Xlinker /pdbaltpath:%_PDB% -Xlinker /pdbsourcepath:C:/src -Wno-unused-command-line-argument")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${TAVMTL_MSVC_LINK_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${TAVMTL_MSVC_LINK_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${TAVMTL_MSVC_LINK_FLAGS}")
set(CMAKE_CXX_STANDARD_LIBRARIES "-ltavmtl_startup -lucrtbase -lkernel32 -lntdll"
    CACHE STRING "Libraries every program and DLL of the msvc flavour links" FORCE)

set(CMAKE_FIND_ROOT_PATH ${TAVMTL_MSVC_RUNTIME})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

include(${CMAKE_CURRENT_LIST_DIR}/wine-emulator.cmake)
