# Wine runs the Windows flavours' programs, both when ctest runs them and
# when the build lists their tests. It gets a 32-bit prefix of the build's
# own, no debug chatter, and no Mono or Gecko installer prompts. Included by
# the Windows toolchain files.
set(TAVMTL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH
    "The Wine prefix the tests run in")
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${TAVMTL_WINEPREFIX} WINEARCH=win32 WINEDEBUG=-all
        WINEDLLOVERRIDES=mscoree,mshtml= wine)
