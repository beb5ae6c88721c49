# Cross build for 32-bit Windows with mingw-w64; tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
# The posix thread model gives the C++ runtime std::thread and std::mutex.
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Wine runs the test programs, both when ctest runs them and when the build
# lists their tests. It gets a 32-bit prefix of the build's own, no debug
# chatter, and no Mono or Gecko installer prompts.
set(TAVMTL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH
    "The Wine prefix the tests run in")
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${TAVMTL_WINEPREFIX} WINEARCH=win32 WINEDEBUG=-all
        WINEDLLOVERRIDES=mscoree,mshtml= wine)
