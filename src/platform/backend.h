// The functions each backend (src/platform/posix/, src/platform/win32/)
// defines for the entries of the system-call table. Their meaning and
// failures are those of the entries of the same names in platform.h;
// system_table.cpp puts them in the table.
#ifndef TAVMS_PLATFORM_BACKEND_H
#define TAVMS_PLATFORM_BACKEND_H

#include "platform/platform.h"

namespace tavms {
namespace platform {
namespace backend {

int netStartup(TAV::MTL::TavMsWsaData *wsaData);
int netCleanup();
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

uint32_t tickCount();
LocalTime localTime();
int utcTime(int64_t *seconds, unsigned int *milliseconds);
void uuidCreate(unsigned char uuid[16]);

void eventReport(unsigned short type, unsigned short category,
                 unsigned long eventId, const char *line);
void reportBudgetReset();
void traceOutput(const char *line);

void *memAlloc(size_t size);
void memFree(void *block);

} // namespace backend
} // namespace platform
} // namespace tavms

#endif
