// The clocks of the Win32 backend: a monotonic tick for deadlines, the
// local time that stamps report lines and the UTC time that stamps request
// headers.
#include <winsock2.h>
#include <windows.h>
#include <sys/timeb.h>

#include "platform/backend.h"

namespace tavms {
namespace platform {
namespace backend {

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

} // namespace backend
} // namespace platform
} // namespace tavms
