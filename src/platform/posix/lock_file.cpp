// The lock of a request semaphore's name (lock_file.h).
#include "platform/posix/lock_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/descriptors.h"

namespace tavms {
namespace platform {
namespace backend {
namespace {

// How often a take follows a lock that someone keeps removing or replacing
// before it gives up and fails.
constexpr int kFollowLimit = 8;

int openWithoutFollowing(int folder, const char *path) {
    return keepAboveStandardStreams(
        openat(folder, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// The lock at `path` (relative to `folder`), made as a directory when
// nothing is there; -1 when it cannot be opened or is neither a directory
// nor a regular file (a FIFO, a socket or a device is no lock of ours).
int openLockObject(int folder, const char *path, struct stat &st) {
    int fd = openWithoutFollowing(folder, path);
    if (fd < 0 && errno == ENOENT &&
        (mkdirat(folder, path, 0700) == 0 || errno == EEXIST)) {
        fd = openWithoutFollowing(folder, path);
    }
    if (fd >= 0 && (fstat(fd, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Whether the path still names the object this process has open. A path
// that cannot be looked at for another reason than its absence is taken
// to, as it almost always does.
bool stillNamed(const LockFile &lock) {
    struct stat st;
    if (lstat(lock.path, &st) != 0) {
        return errno != ENOENT && errno != ENOTDIR;
    }
    return st.st_dev == lock.device && st.st_ino == lock.inode;
}

} // namespace

bool openLockFile(LockFile &lock) {
    struct stat st;
    const int fd = openLockObject(AT_FDCWD, lock.path, st);
    if (fd < 0) {
        return false;
    }
    lock.lockFd = fd;
    lock.device = st.st_dev;
    lock.inode = st.st_ino;
    // A lock without a queue (a plain file, a folder turned read-only) still
    // excludes; only the turns are lost.
    struct stat queue;
    lock.queueFd = S_ISDIR(st.st_mode) ? openLockObject(fd, "queue", queue) : -1;
    return true;
}

void closeLockFile(LockFile &lock) {
    if (lock.queueFd >= 0) {
        close(lock.queueFd);
        lock.queueFd = -1;
    }
    if (lock.lockFd >= 0) {
        close(lock.lockFd);
        lock.lockFd = -1;
    }
    lock.turns.givingWay = false;
}

int takeLockFile(LockFile &lock) {
    for (int followed = 0; followed < kFollowLimit; ++followed) {
        if (lock.lockFd < 0 && !openLockFile(lock)) {
            return -1;
        }
        if (!takeInTurn(lock.lockFd, lock.queueFd, lock.turns)) {
            closeLockFile(lock);
            return -1;
        }
        if (stillNamed(lock)) {
            return 0;
        }
        closeLockFile(lock);  // which lets the lock of what is no longer named go
    }
    return -1;
}

void releaseLockFile(LockFile &lock) { releaseInTurn(lock.lockFd, lock.queueFd, lock.turns); }

} // namespace backend
} // namespace platform
} // namespace tavms
