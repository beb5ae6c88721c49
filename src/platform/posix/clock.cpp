// The clocks of the POSIX backend: a monotonic tick for deadlines, the
// local time that stamps report lines and the UTC time that stamps request
// headers.
#include <time.h>

#include "platform/backend.h"

namespace tavms {
namespace platform {
namespace backend {

uint32_t tickCount() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    unsigned long long ms = (unsigned long long)ts.tv_sec * 1000ULL +
                            (unsigned long long)ts.tv_nsec / 1000000ULL;
    return static_cast<uint32_t>(ms);
}

LocalTime localTime() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, int(ts.tv_nsec / 1000000)};
}

int utcTime(int64_t *seconds, unsigned int *milliseconds) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        return -1;
    }
    *seconds = ts.tv_sec;
    *milliseconds = static_cast<unsigned int>(ts.tv_nsec / 1000000);
    return 0;
}

} // namespace backend
} // namespace platform
} // namespace tavms
