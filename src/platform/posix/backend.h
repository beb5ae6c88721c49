// Declarations shared by the files of the POSIX backend.
#ifndef TAVMS_PLATFORM_POSIX_BACKEND_H
#define TAVMS_PLATFORM_POSIX_BACKEND_H

#include "platform/atomic.h"
#include "platform/platform.h"

namespace tavms {
namespace platform {

// The system logger's socket; tests give their process one of its own.
extern const char *logSocketPath;

// Where the request semaphore's lock folder goes when the user has no
// private runtime directory; tests plant folders under a root of their own.
extern const char *lockFallbackRoot;

namespace posix {

int netStartup(TAV::MTL::TavMsWsaData *wsaData);
int netCleanup();
AtomicInt &startups();
Socket socketOpen();
int socketConnect(Socket s, const sockaddr_in *address);
int socketClose(Socket s);
Socket socketRetain(Socket s);
void socketRelease(Socket s);
int socketSetNoDelay(Socket s);
int socketWait(Socket s, bool forWrite, unsigned int seconds);
long socketSend(Socket s, const void *data, size_t length);
long socketRecv(Socket s, void *buffer, size_t length);
int socketLastError();
int hostName(char *buffer, size_t length);
int hostAddress(const char *name, uint32_t *address);
uint32_t hostToNet32(uint32_t value);
uint16_t hostToNet16(uint16_t value);

void *semaphoreOpen(const char *name);
int semaphoreWait(void *semaphore);
int semaphoreRelease(void *semaphore);
void semaphoreClose(void *semaphore);

Thread threadStart(ThreadRoutine routine, void *argument);
int threadWaitAny(Thread first, Thread second);
int threadWait(Thread thread);
void threadClose(Thread thread);

} // namespace posix
} // namespace platform
} // namespace tavms

#endif
