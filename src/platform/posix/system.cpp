// Clocks, identifiers and the system log of the POSIX backend.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "platform/atomic.h"
#include "platform/backend.h"
#include "platform/posix/paths.h"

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

namespace {

bool readRandom(unsigned char *out, size_t length) {
    size_t got = 0;
    while (got < length) {
        ssize_t n = getrandom(out + got, length - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

void readDeviceRandom(unsigned char *out, size_t length) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, out, length) : -1;
    (void)n;
    if (fd >= 0) {
        close(fd);
    }
}

// Request ids are cut from a pool of random bytes that one getrandom fills
// for 256 ids, each byte handed out once and wiped as it goes. A forked
// child starts with an empty pool, or it would send its parent's next ids.
constexpr size_t kUuidSize = 16;
constexpr size_t kIdsPerPoolFill = 256;
unsigned char uuidPool[kIdsPerPoolFill * kUuidSize];
size_t uuidPoolUsed = sizeof uuidPool;  // empty
pthread_mutex_t uuidPoolLock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t uuidPoolForkOnce = PTHREAD_ONCE_INIT;

void lockUuidPool() { pthread_mutex_lock(&uuidPoolLock); }
void unlockUuidPool() { pthread_mutex_unlock(&uuidPoolLock); }

void emptyUuidPoolInChild() {
    memset(uuidPool, 0, sizeof uuidPool);
    uuidPoolUsed = sizeof uuidPool;
    pthread_mutex_unlock(&uuidPoolLock);
}

void installUuidPoolForkHandlers() {
    pthread_atfork(lockUuidPool, unlockUuidPool, emptyUuidPoolInChild);
}

// The next id's bytes from the pool, refilled when empty; false when the
// pool cannot be filled.
bool takeFromUuidPool(unsigned char uuid[16]) {
    pthread_once(&uuidPoolForkOnce, installUuidPoolForkHandlers);
    lockUuidPool();
    if (uuidPoolUsed == sizeof uuidPool && readRandom(uuidPool, sizeof uuidPool)) {
        uuidPoolUsed = 0;
    }
    const bool taken = uuidPoolUsed < sizeof uuidPool;
    if (taken) {
        memcpy(uuid, uuidPool + uuidPoolUsed, kUuidSize);
        memset(uuidPool + uuidPoolUsed, 0, kUuidSize);
        uuidPoolUsed += kUuidSize;
    }
    unlockUuidPool();
    return taken;
}

} // namespace

void uuidCreate(unsigned char uuid[16]) {
    if (!takeFromUuidPool(uuid)) {
        readDeviceRandom(uuid, kUuidSize);
    }
    // Version 4 sits in the high nibble of the third field (a 16-bit
    // little-endian value, so memory byte 7), the variant in byte 8.
    uuid[7] = static_cast<unsigned char>((uuid[7] & 0x0F) | 0x40);
    uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);
}

namespace {

// A record that has waited out the bound marks the logger as stalled; while
// it is, records go out only when the logger takes them at once, so a
// logger that has stopped costs one wait, not one per record. The first
// record taken clears the mark.
AtomicInt loggerStalled;

// Whether time is left of a wait of `waitMs` begun at `start`; the socket's
// send timeout, which also bounds a stream connect, is set to what is left.
bool limitToRemaining(int fd, uint32_t start, unsigned int waitMs) {
    const uint32_t elapsed = tickCount() - start;
    if (elapsed >= waitMs) {
        return false;
    }
    const unsigned int left = waitMs - elapsed;
    struct timeval timeout;
    timeout.tv_sec = time_t(left / 1000);
    timeout.tv_usec = suseconds_t(left % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

// The system log is reached on a connection of the library's own: openlog
// and syslog would change the ident, facility and options that belong to
// the host program, for all its threads. The record is framed as syslog(3)
// frames it. With `waitMs` 0 a stream socket never blocks (a datagram
// socket is kept for later records and so stays blocking; its sends say
// whether to wait); otherwise a stream logger whose queue of connections
// is full is waited for until the bound.
int connectLog(int type, uint32_t start, unsigned int waitMs) {
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (strlen(logSocketPath) >= sizeof address.sun_path) {
        return -1;
    }
    strcpy(address.sun_path, logSocketPath);
    const int blocking = waitMs == 0 && type == SOCK_STREAM ? SOCK_NONBLOCK : 0;
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | blocking, 0);
    if (fd < 0) {
        return -1;
    }
    int rc = -1;
    for (;;) {
        // A datagram connect never waits; only a stream connect is bounded.
        if (type == SOCK_STREAM && waitMs != 0 && !limitToRemaining(fd, start, waitMs)) {
            errno = EAGAIN;
            break;
        }
        rc = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        if (rc == 0 || errno != EINTR) {
            break;
        }
    }
    if (rc != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Sends the whole record; false with errno set when it could not go out
// (EAGAIN: the logger did not take it in time, or at once without a wait).
bool sendRecord(int fd, const char *record, size_t length, uint32_t start,
                unsigned int waitMs) {
    const int flags = MSG_NOSIGNAL | (waitMs == 0 ? MSG_DONTWAIT : 0);
    size_t sent = 0;
    while (sent < length) {
        if (waitMs != 0 && !limitToRemaining(fd, start, waitMs)) {
            errno = EAGAIN;
            return false;
        }
        ssize_t n = send(fd, record + sent, length - sent, flags);
        if (n > 0) {
            sent += size_t(n);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Appends `line` to `out` (holding `used` bytes of `size`) without its line
// ends: the report line keeps the Windows line end that the event log
// shows, but a syslog record or a trace line is one line. The new length,
// or -1 when it does not fit.
int appendOneLine(char *out, size_t size, int used, const char *line) {
    size_t at = size_t(used);
    for (const char *c = line; *c != '\0'; ++c) {
        if (*c == '\r' || *c == '\n') {
            continue;
        }
        if (at + 1 >= size) {
            return -1;
        }
        out[at++] = *c;
    }
    out[at] = '\0';
    return int(at);
}

// "<priority>Mmm dd hh:mm:ss TavManagementTool[pid]: line"; the length, or
// -1 when it does not fit.
int formatRecord(char *record, size_t size, unsigned short type,
                 const char *line) {
    static const char *const kMonths[12] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
    const int priority = LOG_USER | (type == 1 ? LOG_ERR : LOG_INFO);
    const LocalTime t = localTime();
    int n = snprintf(record, size, "<%d>%s %2d %02d:%02d:%02d TavManagementTool[%d]: ",
                     priority, kMonths[(t.month + 11) % 12], t.day, t.hour,
                     t.minute, t.second, int(getpid()));
    if (n < 0 || size_t(n) >= size) {
        return -1;
    }
    return appendOneLine(record, size, n, line);
}

// The datagram connection to the logger is kept open between records, so
// that a record costs one send, and opened again after an error (the
// logger restarted) or when the logger's path has changed. A forked child
// does not share it: the fork handler closes the child's copy, and the
// child opens its own for its first record. The descriptor is only ever
// -1 or open, so the child never closes a number that is not its copy.
int keptLog = -1;
char keptLogPath[sizeof(sockaddr_un::sun_path)];
pthread_mutex_t keptLogLock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t keptLogForkOnce = PTHREAD_ONCE_INIT;

void closeKeptLog() {
    const int fd = keptLog;
    keptLog = -1;
    if (fd >= 0) {
        close(fd);
    }
}

void lockKeptLog() { pthread_mutex_lock(&keptLogLock); }
void unlockKeptLog() { pthread_mutex_unlock(&keptLogLock); }

void closeKeptLogInChild() {
    closeKeptLog();
    pthread_mutex_unlock(&keptLogLock);
}

void installKeptLogForkHandlers() {
    pthread_atfork(lockKeptLog, unlockKeptLog, closeKeptLogInChild);
}

// Whether anything is at the logger's path. Without a logger, one look
// at the path is all a record costs, rather than a socket made, connected
// in vain and closed again for every record; a logger that starts later
// is found at the next record.
bool logSocketPresent() {
    struct stat st;
    return stat(logSocketPath, &st) == 0;
}

// The kept connection to the logger's current path; false with errno set
// when there is none (EPROTOTYPE: the logger reads a stream socket).
bool openKeptLog(uint32_t start, unsigned int waitMs) {
    if (keptLog >= 0 && strcmp(keptLogPath, logSocketPath) == 0) {
        return true;
    }
    closeKeptLog();
    if (!logSocketPresent()) {
        return false;
    }
    const int fd = connectLog(SOCK_DGRAM, start, waitMs);
    if (fd < 0) {
        return false;
    }
    snprintf(keptLogPath, sizeof keptLogPath, "%s", logSocketPath);
    keptLog = fd;
    return true;
}

// A datagram goes out whole or not at all. It is offered at once first, so
// a logger that keeps up costs one send; only a logger that is behind is
// waited for, until the bound.
bool sendDatagram(int fd, const char *record, size_t length, uint32_t start,
                  unsigned int waitMs) {
    if (send(fd, record, length, MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(length)) {
        return true;
    }
    const bool behind = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    return behind && waitMs != 0 && sendRecord(fd, record, length, start, waitMs);
}

// Sends the record on the kept connection, opening it anew once when the
// send fails other than for a logger that is behind.
bool deliverOnKeptLog(const char *record, int length, uint32_t start,
                      unsigned int waitMs) {
    pthread_once(&keptLogForkOnce, installKeptLogForkHandlers);
    lockKeptLog();
    bool sent = false;
    for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
        if (!openKeptLog(start, waitMs)) {
            break;
        }
        sent = sendDatagram(keptLog, record, size_t(length), start, waitMs);
        if (!sent && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        if (!sent) {
            closeKeptLog();
        }
    }
    const int error = errno;
    unlockKeptLog();
    errno = error;
    return sent;
}

// A stream logger gets a connection of its own for every record, which a
// zero byte ends.
bool deliverOnStream(const char *record, int length, uint32_t start,
                     unsigned int waitMs) {
    const int fd = connectLog(SOCK_STREAM, start, waitMs);
    if (fd < 0) {
        return false;
    }
    const bool sent = sendRecord(fd, record, size_t(length) + 1, start, waitMs);
    const int error = errno;
    close(fd);
    errno = error;
    return sent;
}

// Delivers one record within the wait; false when it was not taken. The
// logger listens on a datagram socket, or on a stream socket.
bool deliver(const char *record, int length, unsigned int waitMs) {
    const uint32_t start = tickCount();
    if (deliverOnKeptLog(record, length, start, waitMs)) {
        return true;
    }
    return errno == EPROTOTYPE && deliverOnStream(record, length, start, waitMs);
}

} // namespace

// A logger that is behind (its queue full, as while it rotates its files
// or is descheduled) is waited for up to logWaitMs, so a slow logger loses
// nothing; without a logger the record is dropped at once.
void eventReport(unsigned short type, unsigned short, unsigned long,
                 const char *line) {
    char record[1200];
    int length = formatRecord(record, sizeof record, type, line);
    if (length < 0) {
        return;
    }
    const bool stalled = loggerStalled.load() != 0;
    if (deliver(record, length, stalled ? 0 : logWaitMs)) {
        loggerStalled.store(0);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        loggerStalled.store(1);
    }
}

void traceOutput(const char *line) {
    char text[1100];
    int n = appendOneLine(text, sizeof text - 1, 0, line);
    if (n < 0) {
        return;
    }
    text[n] = '\n';
    text[n + 1] = '\0';
    fputs(text, stderr);
}

} // namespace backend

const char *logSocketPath = "/dev/log";
unsigned int logWaitMs = 2000;

} // namespace platform
} // namespace tavms
