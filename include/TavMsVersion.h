// The version of libTavMtlComm. The build takes the project version (and so
// the shared library's version and soname, and the packages' versions) from
// these three lines: they are the one place to change it.
#ifndef TAVMTL_TAVMSVERSION_H
#define TAVMTL_TAVMSVERSION_H

#define TAVMTL_VERSION_MAJOR 1
#define TAVMTL_VERSION_MINOR 0
#define TAVMTL_VERSION_PATCH 0

// The three as one number that grows with every release, 0xMMmmpp.
#define TAVMTL_VERSION_HEX                                                     \
    ((TAVMTL_VERSION_MAJOR << 16) | (TAVMTL_VERSION_MINOR << 8) |              \
     TAVMTL_VERSION_PATCH)

#endif
