// Clocks, identifiers and the event log of the Win32 backend.
#include <winsock2.h>
#include <windows.h>
#include <rpc.h>
#include <sys/timeb.h>

#include <string.h>

#include "platform/backend.h"

namespace tavms {
namespace platform {
namespace backend {

// Wraps the Windows clocks, UUID generator, event log and debugger output as stateless calls. The
// tick count is in milliseconds and wraps to 0 after about 49.7 days, so compare ticks by unsigned
// difference.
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

// Copies the UUID as it lies in memory, so its first three fields are in little-endian order,
// unlike in the usual text form.
void uuidCreate(unsigned char uuid[16]) {
    UUID id;
    UuidCreate(&id);
    memcpy(uuid, &id, 16);
}

void eventReport(unsigned short type, unsigned short category,
                 unsigned long eventId, const char *line) {
    HANDLE source = RegisterEventSourceA(nullptr, "TavManagementTool");
    // Without an event source the line is dropped silently, as the caller gets no result.
    if (source == nullptr) {
        return;
    }
    const char *strings[1] = {line};
    ReportEventA(source, type, category, eventId, nullptr, 1, 0, strings,
                 nullptr);
    DeregisterEventSource(source);
}

// An event record is written without waiting for anyone: no budget to keep.
void reportBudgetReset() {}

void traceOutput(const char *line) { OutputDebugStringA(line); }

} // namespace backend
} // namespace platform
} // namespace tavms
