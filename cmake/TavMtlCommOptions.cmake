# Compiler settings shared by every target of the project.

set(TAVMTL_SANITIZE "" CACHE STRING
  "Sanitizers to build with: empty, address (with undefined) or thread")

if(TAVMTL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(TAVMTL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TAVMTL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TAVMTL_SANITIZE must be empty, address or thread")
endif()

if(WIN32)
  # Binaries that need no DLL beyond the system's.
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()

function(tavmtl_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Werror -Wno-format-zero-length)
endfunction()
