// The operating-system services the library uses. This header is the whole
// contract: src/platform/posix/ and src/platform/win32/ implement it, and no
// other code of the library touches the operating system.
//
// Every service goes through one replaceable table (Syscalls), so tests can
// make any single call fail or capture what it was given. The table is not
// exported from the shared library.
#ifndef TAVMS_PLATFORM_H
#define TAVMS_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#include "TavMsPlatformTypes.h"

namespace tavms {
namespace platform {

using Socket = TAV::MTL::TavMsSocket;
// The "no socket" value; every bit set, as Windows' INVALID_SOCKET.
constexpr Socket kInvalidSocket = ~Socket(0);

// A thread started by threadStart; null means none.
using Thread = void *;
using ThreadRoutine = TAV::MTL::TavMsThreadResult(TAVMTL_THREAD_CALL *)(void *);

// What socketConnect returns when the attempt could not be made for want of
// a descriptor, an event or memory, and the call that failed then.
constexpr int kConnectNoResource = -2;
extern const char *const connectResourceCall;

// What socketSend and socketRecv return when the socket would block.
constexpr long kWouldBlock = -2;

// Result of a readiness wait.
enum WaitResult {
    kWaitError = -1,    // the wait itself failed
    kWaitTimeout = 0,   // nothing became ready within the limit
    kWaitReady = 1,     // the socket is ready
    kWaitNotInSet = 2,  // the wait returned but the socket was not ready
};

struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};

struct Syscalls {
    // --- Sockets -------------------------------------------------------
    // Starts the socket library (WSAStartup 2.0 into wsaData); 0 = started.
    int (*netStartup)(TAV::MTL::TavMsWsaData *wsaData);
    // Ends one start; 0 = ended, non-zero when nothing was started.
    int (*netCleanup)();
    // An IPv4 stream socket, or kInvalidSocket.
    Socket (*socketOpen)();
    // Blocking connect of at most connectTimeoutMs. Closing the socket from
    // another thread makes it fail promptly. 0 = connected, -1 = the
    // connection was not made, kConnectNoResource = not even tried: the
    // backend could not get what its wait needs (connectResourceCall
    // failed; socketLastError tells why). The POSIX connect needs nothing
    // beyond the socket and never returns it.
    int (*socketConnect)(Socket s, const sockaddr_in *address);
    // Closes the socket and drops the caller's hold on it. A connect in
    // progress on it in another thread fails promptly. 0 = closed.
    int (*socketClose)(Socket s);
    // Gives another thread a hold of its own on the socket, released with
    // socketRelease: the handle stays valid, and is never reused, until the
    // last hold is gone.
    Socket (*socketRetain)(Socket s);
    void (*socketRelease)(Socket s);
    // Sets TCP_NODELAY to 1; 0 = set.
    int (*socketSetNoDelay)(Socket s);
    // Waits up to `seconds` for the socket to become writable or readable.
    int (*socketWait)(Socket s, bool forWrite, unsigned int seconds);
    // One send or receive of up to `length` bytes that never blocks: the
    // count moved, 0 (receive: the peer closed), -1 on error, or
    // kWouldBlock when nothing could move at once. A transfer can thus
    // examine its deadline between pieces, however large the buffer.
    long (*socketSend)(Socket s, const void *data, size_t length);
    long (*socketRecv)(Socket s, void *buffer, size_t length);
    // The error number of the last failed socket call of this thread.
    int (*socketLastError)();
    // The local host name into a buffer of `length` bytes; 0 = done.
    int (*hostName)(char *buffer, size_t length);
    // The first IPv4 address of `name`, in network order; 0 = found.
    int (*hostAddress)(const char *name, uint32_t *address);
    uint32_t (*hostToNet32)(uint32_t value);
    uint16_t (*hostToNet16)(uint16_t value);

    // --- The request semaphore ------------------------------------------
    // Opens the semaphore shared by every object of every process of this
    // user under one name, count 1. Null on failure.
    void *(*semaphoreOpen)(const char *name);
    // Waits without time limit; 0 = taken, -1 = the wait failed.
    int (*semaphoreWait)(void *semaphore);
    // Releases one count; 0 = released, -1 = failed (for example not held).
    int (*semaphoreRelease)(void *semaphore);
    void (*semaphoreClose)(void *semaphore);

    // --- Threads ---------------------------------------------------------
    // Starts `routine(argument)` at once; null on failure.
    Thread (*threadStart)(ThreadRoutine routine, void *argument);
    // Waits without time limit for either thread to end: 0 or 1 tells which,
    // -1 = the wait failed. A null entry is never waited for.
    int (*threadWaitAny)(Thread first, Thread second);
    // Waits without time limit for one thread; 0 = ended, -1 = failed.
    int (*threadWait)(Thread thread);
    // Releases a thread that has ended.
    void (*threadClose)(Thread thread);

    // --- Clocks and identifiers ------------------------------------------
    // Milliseconds since an arbitrary start, 32-bit, wrapping.
    uint32_t (*tickCount)();
    LocalTime (*localTime)();
    // Seconds since 1970-01-01 00:00 UTC and milliseconds; 0 = known.
    int (*utcTime)(int64_t *seconds, unsigned int *milliseconds);
    // A fresh random (version 4) UUID in GUID memory layout.
    void (*uuidCreate)(unsigned char uuid[16]);

    // --- Reports ---------------------------------------------------------
    // One record in the system log under the source "TavManagementTool":
    // type 1 error, 4 information; category and event id as given.
    void (*eventReport)(unsigned short type, unsigned short category,
                        unsigned long eventId, const char *line);
    // Begins a request on the calling thread: the records it writes until
    // the next one begins share one bound of waiting for a system logger
    // that is behind. Every request calls it once, as it begins.
    void (*reportBudgetReset)();
    // Where traces go when tracing is on.
    void (*traceOutput)(const char *line);

    // --- Memory ----------------------------------------------------------
    void *(*memAlloc)(size_t size);
    void (*memFree)(void *block);
};

// The table in use; tests replace entries and restore them afterwards.
extern Syscalls sys;
// The backend's own implementations, for restoring or wrapping.
extern const Syscalls kSystem;

// The name of the request semaphore. Tests give their process a name of its
// own where the sharing between processes is not under test.
extern const char *semaphoreName;

// How long one TCP connect attempt may take, in milliseconds, before it
// fails: 21000, the bound the Windows stack gives an attempt by default,
// so that every build behaves alike whatever the host's TCP settings.
// Tests shorten it.
extern unsigned int connectTimeoutMs;

// Whether traces are formatted and written to traceOutput. Off unless the
// environment variable TAVMTL_TRACE is set; tests turn it on directly.
extern bool traceEnabled;

} // namespace platform
} // namespace tavms

#endif
