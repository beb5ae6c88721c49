// The system-log client of the POSIX backend: event records to the system
// logger's socket, trace lines to stderr.
//
// The logger is reached on a connection of the library's own: openlog and
// syslog would change the ident, facility and options that belong to the
// host program, for all its threads. Records are framed as syslog(3)
// frames them: one datagram each, or, on a stream socket, each ended by a
// zero byte.
//
// One connection is kept, datagram or stream, so that a record costs one
// send and a stream logger reads the records in order on one connection.
// It is opened again after an error (the logger restarted), when the
// logger's path changes, and when a look at the path, at most once a
// second, finds another socket there (a logger that made a new socket
// while the old one stays open). A forked child never uses its parent's:
// the fork handler closes the child's copy, and the child opens its own
// for its first record.
//
// A logger that is behind (its queue full, as while it rotates its files)
// is waited for, so a logger that reads slowly or pauses loses nothing; the
// records of one request wait logWaitMs in all, not each. A wait that runs
// out marks the logger as stalled, in this process and, through a file in
// the user's lock folder, in the user's other processes: while it is,
// records go out only if the logger takes them at once, so a stopped
// logger costs the user one wait, not one per record, request or process.
// A record taken at once clears the mark.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "platform/backend.h"
#include "platform/posix/descriptors.h"
#include "platform/posix/logger_stall.h"
#include "platform/posix/paths.h"

namespace tavms {
namespace platform {
namespace backend {
namespace {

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

// "<priority>Mmm dd hh:mm:ss TavManagementTool[pid]: line", zero-ended; the
// length without the zero, or -1 when it does not fit.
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

// --- The wait left to a thread's records ----------------------------------

// What the records of the calling thread have waited since its request
// began. A thread that makes no requests (a connect and its workers) gets
// a new budget when its last one began kBudgetSpanMs ago.
struct WaitBudget {
    bool begun;
    uint32_t begunAt;
    uint32_t spentMs;
};
__thread WaitBudget threadBudget;
constexpr uint32_t kBudgetSpanMs = 30000;

unsigned int budgetLeft() {
    WaitBudget &budget = threadBudget;
    const uint32_t now = tickCount();
    if (!budget.begun || now - budget.begunAt >= kBudgetSpanMs) {
        budget = WaitBudget{true, now, 0};
    }
    return budget.spentMs < logWaitMs ? logWaitMs - budget.spentMs : 0;
}

// A wait of `ms` milliseconds begun at the tick `start`; 0 ms: none at all.
struct Wait {
    uint32_t start;
    unsigned int ms;

    unsigned int left() const {
        const uint32_t elapsed = tickCount() - start;
        return elapsed < ms ? ms - elapsed : 0;
    }
};
constexpr Wait kAtOnce = {0, 0};

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Sets the socket's send timeout, which also bounds a stream connect, to
// what is left of `wait`; false when nothing is.
bool limitToRemaining(int fd, const Wait &wait) {
    const unsigned int left = wait.left();
    if (left == 0) {
        return false;
    }
    struct timeval timeout;
    timeout.tv_sec = time_t(left / 1000);
    timeout.tv_usec = suseconds_t(left % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

// --- The kept connection ---------------------------------------------------

// The connection to the logger, and the logger it was opened to, which is
// remembered after the connection is closed. The descriptor is only ever
// -1 or open, so a forked child never closes a number that is not its copy.
struct LogConnection {
    int fd;
    int type;  // SOCK_DGRAM or SOCK_STREAM
    char path[sizeof(sockaddr_un::sun_path)];
    LoggerIdentity logger;
    uint32_t checkedAt;  // when the path was last looked at
};
LogConnection kept = {-1, SOCK_DGRAM, {}, {}, 0};

// When this process last knew the kept logger stalled (boot clock), 0 when
// it does not.
int64_t stallFoundAt = 0;
LoggerIdentity stalledLogger;

pthread_mutex_t keptLock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t keptForkOnce = PTHREAD_ONCE_INIT;

constexpr uint32_t kPathCheckMs = 1000;
// What a record may wait for the connection beyond its own wait: another
// thread's record that is handed over at once.
constexpr unsigned int kLockGraceMs = 50;

void closeKept() {
    const int fd = kept.fd;
    kept.fd = -1;
    if (fd >= 0) {
        close(fd);
    }
}

void unlockKept() { pthread_mutex_unlock(&keptLock); }
void lockKeptForFork() { pthread_mutex_lock(&keptLock); }

void closeKeptInChild() {
    closeKept();
    unlockKept();
}

void installKeptForkHandlers() {
    pthread_atfork(lockKeptForFork, unlockKept, closeKeptInChild);
}

// Takes the connection, waiting no longer than `wait` allows (and the
// grace): a record waiting behind another thread's record spends its own
// wait there.
bool lockKept(const Wait &wait) {
    pthread_once(&keptForkOnce, installKeptForkHandlers);
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    const unsigned int ms = wait.ms + kLockGraceMs;
    until.tv_sec += time_t(ms / 1000);
    until.tv_nsec += long(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    return pthread_mutex_timedlock(&keptLock, &until) == 0;
}

// A connection of `type` to the logger's socket, made at once or within
// `wait`; -1 with errno set (EAGAIN: a stream logger's queue of connections
// is full, EPROTOTYPE: the socket is of the other type).
int connectSocket(int type, const Wait &wait) {
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (strlen(logSocketPath) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(address.sun_path, logSocketPath);
    const bool atOnce = wait.ms == 0;
    const int fd = keepAboveStandardStreams(
        socket(AF_UNIX, type | SOCK_CLOEXEC | (atOnce ? SOCK_NONBLOCK : 0), 0));
    if (fd < 0) {
        return -1;
    }
    int rc = -1;
    for (;;) {
        // A datagram connect never waits; only a stream connect is bounded.
        if (!atOnce && type == SOCK_STREAM && !limitToRemaining(fd, wait)) {
            errno = EAGAIN;
            break;
        }
        rc = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        if (rc == 0 || errno != EINTR) {
            break;
        }
    }
    // Each send says for itself whether it may wait.
    if (rc == 0 && atOnce) {
        const int flags = fcntl(fd, F_GETFL);
        rc = flags < 0 ? -1 : fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    if (rc != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Opens the kept connection to the socket at the logger's path, of the
// type the same logger had before first. Without a logger (nothing at the
// path) one look at the path is all a record costs, rather than a socket
// made, connected in vain and closed again for every record.
bool openKept(const Wait &wait) {
    closeKept();
    LoggerIdentity logger;
    if (!identifyLogger(logSocketPath, logger)) {
        errno = ENOENT;
        return false;
    }
    const bool sameAsBefore =
        strcmp(kept.path, logSocketPath) == 0 && sameLogger(kept.logger, logger);
    const int first = sameAsBefore ? kept.type : SOCK_DGRAM;
    const int other = first == SOCK_DGRAM ? SOCK_STREAM : SOCK_DGRAM;
    snprintf(kept.path, sizeof kept.path, "%s", logSocketPath);
    kept.logger = logger;
    kept.checkedAt = tickCount();
    kept.type = first;
    int fd = connectSocket(first, wait);
    if (fd < 0 && errno == EPROTOTYPE) {
        kept.type = other;
        fd = connectSocket(other, wait);
    }
    kept.fd = fd;
    return fd >= 0;
}

// Whether the kept connection still leads to the socket at the logger's
// path. The path is looked at no more than once a second; when nothing is
// there, the old socket may still be read, and a send tells.
bool keptIsCurrent() {
    if (kept.fd < 0 || strcmp(kept.path, logSocketPath) != 0) {
        return false;
    }
    const uint32_t now = tickCount();
    if (now - kept.checkedAt < kPathCheckMs) {
        return true;
    }
    kept.checkedAt = now;
    LoggerIdentity there;
    return !identifyLogger(logSocketPath, there) || sameLogger(there, kept.logger);
}

// Sends the whole record, with the zero byte that ends it on a stream, at
// once or within `wait`; false with errno set (EAGAIN: not taken in time).
// A broken connection is closed, and so is a stream that holds part of the
// record, so that no record follows a fragment.
bool sendOnKept(const char *record, size_t length, const Wait &wait) {
    const size_t total = kept.type == SOCK_STREAM ? length + 1 : length;
    const bool atOnce = wait.ms == 0;
    const int flags = MSG_NOSIGNAL | (atOnce ? MSG_DONTWAIT : 0);
    size_t sent = 0;
    while (sent < total) {
        if (!atOnce && !limitToRemaining(kept.fd, wait)) {
            errno = EAGAIN;
            break;
        }
        const ssize_t n = send(kept.fd, record + sent, total - sent, flags);
        if (n > 0) {
            sent += size_t(n);
        } else if (n == 0 || errno != EINTR) {
            errno = n == 0 ? EPIPE : errno;
            break;
        }
    }
    if (sent == total) {
        return true;
    }
    const int error = errno;
    if (sent > 0 || !wouldBlock(error)) {
        closeKept();
    }
    errno = error;
    return false;
}

// One try to hand the record to the logger, at once or within `wait`: on
// the kept connection, and once more on a new one when that is broken.
bool tryDeliver(const char *record, size_t length, const Wait &wait) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!keptIsCurrent() && !openKept(wait)) {
            return false;
        }
        if (sendOnKept(record, length, wait)) {
            return true;
        }
        if (wouldBlock(errno)) {
            return false;
        }
    }
    return false;
}

// Whether the logger is known stalled, to this process or, by the word they
// leave, to another process of the user.
bool knownStalled() {
    const int64_t now = bootClockMs();
    if (stallFoundAt != 0 && sameLogger(stalledLogger, kept.logger) &&
        stallIsRecent(stallFoundAt, now)) {
        return true;
    }
    stallFoundAt = sharedStallOf(kept.logger);
    stalledLogger = kept.logger;
    return stallFoundAt != 0;
}

void markStalled() {
    stallFoundAt = bootClockMs();
    stalledLogger = kept.logger;
    shareStall(kept.logger, stallFoundAt);
}

void clearStall() {
    stallFoundAt = 0;
    shareStall(kept.logger, 0);
}

// Delivers one record within `waitMs`; false when it was not taken. It is
// offered at once first, so a logger that keeps up costs one send; only a
// logger that is behind, and not known stalled, is waited for.
bool deliver(const char *record, size_t length, unsigned int waitMs) {
    const Wait wait = {tickCount(), waitMs};
    if (!lockKept(wait)) {
        return false;
    }
    bool sent = tryDeliver(record, length, kAtOnce);
    if (sent) {
        if (stallFoundAt != 0) {
            clearStall();
        }
    } else if (wouldBlock(errno) && wait.left() != 0 && !knownStalled()) {
        sent = tryDeliver(record, length, wait);
        if (!sent && wouldBlock(errno)) {
            markStalled();
        }
    }
    unlockKept();
    return sent;
}

} // namespace

void eventReport(unsigned short type, unsigned short, unsigned long,
                 const char *line) {
    char record[1200];
    const int length = formatRecord(record, sizeof record, type, line);
    if (length < 0) {
        return;
    }
    const uint32_t start = tickCount();
    const unsigned int budget = budgetLeft();
    deliver(record, size_t(length), budget);
    const uint32_t waited = tickCount() - start;
    threadBudget.spentMs += waited < budget ? waited : budget;
}

void reportBudgetReset() { threadBudget = WaitBudget{true, tickCount(), 0}; }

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
const char *logStallHintPath = nullptr;

} // namespace platform
} // namespace tavms
