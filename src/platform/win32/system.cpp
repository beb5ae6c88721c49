// Clocks, identifiers, the event log, memory, and the table that routes
// every service of the Win32 backend.
#include <winsock2.h>
#include <windows.h>
#include <rpc.h>
#include <sys/timeb.h>

#include <stdlib.h>
#include <string.h>

#include "platform/win32/backend.h"

namespace tavms {
namespace platform {
namespace win32 {
namespace {

uint32_t tickCount() { return GetTickCount(); }

LocalTime localTime() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour,
                     t.wMinute, t.wSecond, t.wMilliseconds};
}

int utcTime(int64_t *seconds, unsigned int *milliseconds) {
    struct __timeb64 now;
    if (_ftime64_s(&now) != 0) {
        return -1;
    }
    *seconds = now.time;
    *milliseconds = now.millitm;
    return 0;
}

void uuidCreate(unsigned char uuid[16]) {
    UUID id;
    UuidCreate(&id);
    memcpy(uuid, &id, 16);
}

void eventReport(unsigned short type, unsigned short category,
                 unsigned long eventId, const char *line) {
    HANDLE source = RegisterEventSourceA(nullptr, "TavManagementTool");
    if (source == nullptr) {
        return;
    }
    const char *strings[1] = {line};
    ReportEventA(source, type, category, eventId, nullptr, 1, 0, strings,
                 nullptr);
    DeregisterEventSource(source);
}

void traceOutput(const char *line) { OutputDebugStringA(line); }

void *memAlloc(size_t size) { return malloc(size); }
void memFree(void *block) { free(block); }

} // namespace
} // namespace win32

constexpr Syscalls kSystem = {
    win32::netStartup,     win32::netCleanup,     win32::socketOpen,
    win32::socketConnect,  win32::socketClose,    win32::socketRetain,
    win32::socketRelease,  win32::socketSetNoDelay, win32::socketWait,
    win32::socketSend,     win32::socketRecv,     win32::socketLastError,
    win32::hostName,       win32::hostAddress,    win32::hostToNet32,
    win32::hostToNet16,    win32::semaphoreOpen,  win32::semaphoreWait,
    win32::semaphoreRelease, win32::semaphoreClose, win32::threadStart,
    win32::threadWaitAny,  win32::threadWait,     win32::threadClose,
    win32::tickCount,      win32::localTime,      win32::utcTime,
    win32::uuidCreate,     win32::eventReport,    win32::traceOutput,
    win32::memAlloc,       win32::memFree,
};

Syscalls sys = kSystem;
const char *semaphoreName = "__SEMAPHORE__";
unsigned int connectTimeoutMs = 21000;
bool traceEnabled = getenv("TAVMTL_TRACE") != nullptr;

} // namespace platform
} // namespace tavms
