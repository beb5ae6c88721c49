# Hardening of every binary the project builds (the library, the tools, the
# tests and benchmarks), as release scanners expect of shipped binaries. The
# options are the directory's, not the targets' interface, so programs built
# against the installed package or its pkg-config flags get none of them.
# The msvc flavour's hardening comes with its toolchain file.

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # As Debian's default build flags: canaries in functions with arrays or
  # addresses of locals taken, probes that keep a large stack frame from
  # jumping over the guard page, all relocations bound at load and then made
  # read-only (full RELRO), and a stack that is not executable.
  add_compile_options(-fstack-protector-strong -fstack-clash-protection)
  add_link_options(-Wl,-z,relro,-z,now -Wl,-z,noexecstack)
  # On x86, CET: an end-branch instruction wherever an indirect branch may
  # land, and the marks for indirect branch tracking and the shadow stack.
  # The linker keeps the marks only when every object carries them; Debian
  # 12's C library start files (crti.o, crtn.o) do not, so the binaries go
  # without the marks, though all of their own code is ready.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
    add_compile_options(-fcf-protection)
  endif()
  # The C library's checked variants of memcpy, snprintf and the like where
  # the compiler knows the destination's size; that takes the optimiser,
  # and glibc warns when the macro comes without it.
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
elseif(MINGW)
  # Canaries, with the compiler's libssp linked in statically as the rest of
  # its runtime is (the driver adds -lssp when it links with the option), so
  # no libssp-0.dll is needed. The i686 g++ of mingw-w64 unwinds with DWARF 2
  # tables, never through SEH handlers, and nothing else registers one, so
  # every image says it has none (NO_SEH): a handler found in it on the
  # chain is never called. ASLR (a relocatable image) and NX (data is not
  # executable) are the linker's defaults, named so they stay; high-entropy
  # ASLR is for 64-bit images only.
  add_compile_options(-fstack-protector-strong)
  add_link_options(-fstack-protector-strong -Wl,--no-seh -Wl,--dynamicbase -Wl,--nxcompat)
endif()

# Reproducible binaries: the source and build folders are mapped out of the
# debug information, __FILE__ and the like (both to "."), so two
# builds of one commit in different folders write the same bytes, and no
# shipped binary names a folder of the machine that built it. Of two
# nested folders the more specific one is matched first (GCC tries the last
# map given first, clang the longest).
add_compile_options(
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.>"
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}=.>")
# The build tree's runpaths are relative to each binary ($ORIGIN), not the
# folder's absolute path: installing rewrites them in place, and the space
# the build reserved for them would otherwise grow with the folder's name.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
if(MINGW)
  # No link time in the PE header, and a build id (a CodeView record in the
  # debug directory) that names the image's separate debug file.
  add_link_options(-Wl,--no-insert-timestamp -Wl,--build-id)
endif()
if(TAVMTL_MSVC_ABI)
  # lld-link leaves the PE checksum 0, which scanners reject: each link of
  # the project's own images writes it right after.
  find_program(TAVMTL_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  set(checksum "${TAVMTL_SYSTEM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/../scripts/pe-checksum.py <TARGET>")
  foreach(rule CMAKE_CXX_CREATE_SHARED_LIBRARY CMAKE_CXX_LINK_EXECUTABLE CMAKE_C_LINK_EXECUTABLE)
    if(DEFINED ${rule})
      list(APPEND ${rule} "${checksum}")
    endif()
  endforeach()
endif()
