// Clocks, identifiers and the system log of the POSIX backend.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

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
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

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

namespace {

// The system log is reached on a connection of the library's own, opened
// and closed for every record: openlog and syslog would change the ident,
// facility and options that belong to the host program, for all its
// threads. The record is framed as syslog(3) frames it.
int connectLog(int type) {
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (strlen(logSocketPath) >= sizeof address.sun_path) {
        return -1;
    }
    strcpy(address.sun_path, logSocketPath);
    // Non-blocking: a stream logger whose queue of connections is full
    // would otherwise hold the connect until it accepts again.
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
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
    int n = snprintf(record, size, "<%d>%s %2d %02d:%02d:%02d TavManagementTool[%d]: %s",
                     priority, kMonths[(t.month + 11) % 12], t.day, t.hour,
                     t.minute, t.second, int(getpid()), line);
    return n >= 0 && size_t(n) < size ? n : -1;
}

} // namespace

void eventReport(unsigned short type, unsigned short, unsigned long,
                 const char *line) {
    char record[1200];
    int length = formatRecord(record, sizeof record, type, line);
    if (length < 0) {
        return;
    }
    // The logger listens on a datagram socket, or on a stream socket where
    // a zero byte ends each record. Without a logger the record is dropped.
    int fd = connectLog(SOCK_DGRAM);
    if (fd < 0 && errno == EPROTOTYPE) {
        fd = connectLog(SOCK_STREAM);
        ++length;  // the terminating zero
    }
    if (fd < 0) {
        return;
    }
    // A logger that is backed up loses the record rather than holding up
    // the request that reports.
    ssize_t sent = send(fd, record, size_t(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)sent;
    close(fd);
}

void traceOutput(const char *line) { fputs(line, stderr); }

} // namespace backend

const char *logSocketPath = "/dev/log";

} // namespace platform
} // namespace tavms
