// Word of a stalled system logger, shared by the processes of one user
// (logger_stall.h).
#include "platform/posix/logger_stall.h"

#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/posix/descriptors.h"
#include "platform/posix/lock_folder.h"
#include "platform/posix/paths.h"

namespace tavms {
namespace platform {
namespace backend {

bool identifyLogger(const char *path, LoggerIdentity &identity) {
    struct stat st;
    if (stat(path, &st) != 0) {
        return false;
    }
    identity.device = uint64_t(st.st_dev);
    identity.inode = uint64_t(st.st_ino);
    identity.changedSeconds = int64_t(st.st_ctim.tv_sec);
    identity.changedNanoseconds = int64_t(st.st_ctim.tv_nsec);
    return true;
}

bool sameLogger(const LoggerIdentity &a, const LoggerIdentity &b) {
    return a.device == b.device && a.inode == b.inode &&
           a.changedSeconds == b.changedSeconds &&
           a.changedNanoseconds == b.changedNanoseconds;
}

int64_t bootClockMs() {
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + int64_t(ts.tv_nsec / 1000000);
}

bool stallIsRecent(int64_t foundAt, int64_t now) {
    return foundAt > 0 && foundAt <= now && now - foundAt < kStallTrustMs;
}

namespace {

// The file's whole content. The check makes a torn or foreign record read
// as none.
struct StallRecord {
    uint32_t magic;
    uint32_t size;
    LoggerIdentity logger;
    int64_t foundAt;  // boot clock, ms; 0: the logger takes records again
    uint64_t check;   // FNV-1a of the bytes before it
};
constexpr uint32_t kStallMagic = 0x534C4D54u;  // "TMLS"

uint64_t checkOf(const StallRecord &record) {
    const unsigned char *byte = reinterpret_cast<const unsigned char *>(&record);
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < offsetof(StallRecord, check); ++i) {
        hash = (hash ^ byte[i]) * 0x100000001b3ULL;
    }
    return hash;
}

// The lock folder, looked up once per process: a record that finds the
// logger behind need not walk the folders again.
char stallFolder[192];
bool stallFolderFound = false;
pthread_once_t stallFolderOnce = PTHREAD_ONCE_INIT;

void findStallFolder() {
    stallFolderFound = lockDirectory(stallFolder, sizeof stallFolder);
}

bool stallFilePath(char (&path)[256]) {
    if (logStallHintPath != nullptr) {
        return snprintf(path, sizeof path, "%s", logStallHintPath) < int(sizeof path);
    }
    pthread_once(&stallFolderOnce, findStallFolder);
    return stallFolderFound &&
           snprintf(path, sizeof path, "%s/logger.stalled", stallFolder) < int(sizeof path);
}

// The stall file opened with `flags`, when it is a plain file of this
// user's; -1 otherwise. Never blocks on a planted FIFO, never follows a
// link, never takes a standard stream's number.
int openStallFile(int flags, struct stat &st) {
    char path[256];
    if (!stallFilePath(path)) {
        return -1;
    }
    const int fd = keepAboveStandardStreams(
        open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid())) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int64_t sharedStallOf(const LoggerIdentity &logger) {
    struct stat st;
    const int fd = openStallFile(O_RDONLY, st);
    if (fd < 0) {
        return 0;
    }
    StallRecord record;
    const bool whole = st.st_size == off_t(sizeof record) &&
                       pread(fd, &record, sizeof record, 0) == ssize_t(sizeof record);
    close(fd);
    const bool trusted = whole && record.magic == kStallMagic &&
                         record.size == sizeof record && record.check == checkOf(record) &&
                         sameLogger(record.logger, logger) &&
                         stallIsRecent(record.foundAt, bootClockMs());
    return trusted ? record.foundAt : 0;
}

void shareStall(const LoggerIdentity &logger, int64_t foundAt) {
    struct stat st;
    const int fd = openStallFile(O_WRONLY | O_CREAT, st);
    if (fd < 0) {
        return;
    }
    StallRecord record;
    memset(&record, 0, sizeof record);
    record.magic = kStallMagic;
    record.size = sizeof record;
    record.logger = logger;
    record.foundAt = foundAt;
    record.check = checkOf(record);
    // Whatever the file held before, it holds the one record afterwards.
    const bool written = pwrite(fd, &record, sizeof record, 0) == ssize_t(sizeof record);
    const bool trimmed = !written || st.st_size == off_t(sizeof record) ||
                         ftruncate(fd, off_t(sizeof record)) == 0;
    (void)trimmed;  // a file left longer reads as no word at all
    close(fd);
}

} // namespace backend
} // namespace platform
} // namespace tavms
