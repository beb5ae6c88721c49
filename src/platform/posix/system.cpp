// Clocks, identifiers, the system log, memory, and the table that routes
// every service of the POSIX backend.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "platform/posix/backend.h"

namespace tavms {
namespace platform {
namespace posix {
namespace {

pthread_mutex_t logLock = PTHREAD_MUTEX_INITIALIZER;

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

bool readRandom(unsigned char *out, size_t length) {
    size_t got = 0;
    while (got < length) {
        ssize_t n = getrandom(out + got, length - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

void uuidCreate(unsigned char uuid[16]) {
    if (!readRandom(uuid, 16)) {
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        ssize_t n = fd >= 0 ? read(fd, uuid, 16) : -1;
        (void)n;
        if (fd >= 0) {
            close(fd);
        }
    }
    // Version 4 sits in the high nibble of the third field (a 16-bit
    // little-endian value, so memory byte 7), the variant in byte 8.
    uuid[7] = static_cast<unsigned char>((uuid[7] & 0x0F) | 0x40);
    uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);
}

void eventReport(unsigned short type, unsigned short, unsigned long,
                 const char *line) {
    // openlog and closelog change process-wide state; one report at a time
    // keeps the ident of a report from being closed under another.
    pthread_mutex_lock(&logLock);
    openlog("TavManagementTool", LOG_PID, LOG_USER);
    syslog(type == 1 ? LOG_ERR : LOG_INFO, "%s", line);
    closelog();
    pthread_mutex_unlock(&logLock);
}

void traceOutput(const char *line) { fputs(line, stderr); }

// Large blocks (chunk and staging buffers of divided transfers) are kept in
// a small cache when freed and handed out again. glibc would otherwise give
// the freed top of the heap back to the system after every chunk and fault
// the same pages in again for the next one, which costs more than moving
// the data. The cache holds plain malloc blocks, so a block it hands out is
// still released with free(); it keeps at most kCachedBlocks of them.
constexpr size_t kLargeBlock = 64 * 1024;
constexpr size_t kLargestCached = 4 * 1024 * 1024;
constexpr int kCachedBlocks = 2;

pthread_mutex_t cacheLock = PTHREAD_MUTEX_INITIALIZER;
void *cached[kCachedBlocks];

void *takeCached(size_t size) {
    void *block = nullptr;
    pthread_mutex_lock(&cacheLock);
    for (void *&slot : cached) {
        if (slot != nullptr && malloc_usable_size(slot) >= size) {
            block = slot;
            slot = nullptr;
            break;
        }
    }
    pthread_mutex_unlock(&cacheLock);
    return block;
}

bool keepCached(void *block) {
    bool kept = false;
    pthread_mutex_lock(&cacheLock);
    for (void *&slot : cached) {
        if (slot == nullptr) {
            slot = block;
            kept = true;
            break;
        }
    }
    pthread_mutex_unlock(&cacheLock);
    return kept;
}

void *memAlloc(size_t size) {
    if (size >= kLargeBlock && size <= kLargestCached) {
        if (void *block = takeCached(size)) {
            return block;
        }
    }
    return malloc(size);
}

void memFree(void *block) {
    if (block == nullptr) {
        return;
    }
    size_t usable = malloc_usable_size(block);
    if (usable >= kLargeBlock && usable <= kLargestCached && keepCached(block)) {
        return;
    }
    free(block);
}

} // namespace
} // namespace posix

constexpr Syscalls kSystem = {
    posix::netStartup,     posix::netCleanup,     posix::socketOpen,
    posix::socketConnect,  posix::socketClose,    posix::socketRetain,
    posix::socketRelease,  posix::socketSetNoDelay, posix::socketWait,
    posix::socketSend,     posix::socketRecv,     posix::socketLastError,
    posix::hostName,       posix::hostAddress,    posix::hostToNet32,
    posix::hostToNet16,    posix::semaphoreOpen,  posix::semaphoreWait,
    posix::semaphoreRelease, posix::semaphoreClose, posix::threadStart,
    posix::threadWaitAny,  posix::threadWait,     posix::threadClose,
    posix::tickCount,      posix::localTime,      posix::utcTime,
    posix::uuidCreate,     posix::eventReport,    posix::traceOutput,
    posix::memAlloc,       posix::memFree,
};

Syscalls sys = kSystem;
const char *semaphoreName = "__SEMAPHORE__";
bool traceEnabled = getenv("TAVMTL_TRACE") != nullptr;

} // namespace platform
} // namespace tavms
