// System types that the public header needs, as Windows provides them.
#ifndef TAVMTL_PLATFORM_TYPES_H
#define TAVMTL_PLATFORM_TYPES_H

#include <winsock2.h>
#include <windows.h>

namespace TAV {
namespace MTL {

typedef SOCKET TavMsSocket;
typedef WSADATA TavMsWsaData;
typedef DWORD TavMsThreadResult;

} // namespace MTL
} // namespace TAV

#define TAVMTL_THREAD_CALL WINAPI

// The size of a TavMsAccess object in 32-bit Windows programs, which every
// compiler that builds or calls the DLL must give it (TavMsAccess.h checks).
#ifndef _WIN64
#define TAVMTL_OBJECT_SIZE 2032
#endif

#if defined(TAVMTL_STATIC)
#define TAVMTL_API
#elif defined(TAVMTL_BUILDING)
#define TAVMTL_API __declspec(dllexport)
#else
#define TAVMTL_API __declspec(dllimport)
#endif

#endif
