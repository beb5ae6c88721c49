// System types that the public header needs, as a POSIX system provides them.
#ifndef TAVMTL_PLATFORM_TYPES_H
#define TAVMTL_PLATFORM_TYPES_H

#include <netinet/in.h>
#include <stdint.h>

// The Windows GUID record, with the same memory layout: a 32-bit first field,
// two 16-bit fields and eight bytes, all in host (little-endian) order.
struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    unsigned char Data4[8];
};

namespace TAV {
namespace MTL {

// A socket handle: an opaque value whose all-ones form means "no socket".
typedef uintptr_t TavMsSocket;

// Winsock start-up data has no POSIX counterpart; the member keeps its place.
struct TavMsWsaData {
    unsigned char unused[8];
};

typedef unsigned int TavMsThreadResult;

} // namespace MTL
} // namespace TAV

#define TAVMTL_THREAD_CALL

#if defined(TAVMTL_STATIC)
#define TAVMTL_API
#else
#define TAVMTL_API __attribute__((visibility("default")))
#endif

#endif
