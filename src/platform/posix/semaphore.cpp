// The request semaphore on POSIX.
//
// Windows gives every process that opens a named semaphore the same kernel
// object. Here the name is a lock in the user's lock folder (lock_folder.h),
// a directory NAME.lock.d, on which a process holds an exclusive flock for
// as long as it holds the semaphore. The kernel keeps who holds it and
// drops the lock when its process dies, and nothing written anywhere can
// tell it otherwise: the library reads nothing from the lock, so no
// content, size or damage of what is at the path can make a request spin,
// hang or crash; at worst the wait fails and the next one opens it anew.
// It is a directory because cleaners of old files, and rm without -r,
// leave directories alone, and the library never removes it: a process on
// its way out cannot know that no other process holds it. A regular file
// found at the path is locked in the same way. Older versions kept a
// mapped lock file NAME.lock, which they removed at their last close and
// cannot open as a directory; the new name leaves them working beside
// this one (though the two do not exclude each other).
//
// The lock belongs to the open file description, so to the process: one
// thread may take it and another release it, as with a Windows semaphore,
// and a thread that ends while its process holds it leaves it held.
// Within one process a gate (gate.h) lets one thread at a time hold the
// name, so at most one thread per process waits on the lock; the count is
// then 1 across all objects and processes.
//
// After taking the lock, a process checks that the path still names what
// it locked. A lock removed or replaced by someone else after this process
// opened it is let go, and the one now at the path is taken instead.
//
// Waiting between processes: a release wakes every process blocked on the
// flock, and a holder that comes straight back, as a process making
// request after request does, takes the lock again before a woken waiter
// runs; that waiter sleeps on, and every request would pay wake-ups for
// nothing. So waiters form a line instead: the folder NAME.lock.d/queue,
// whose exclusive flock the first waiter holds while it looks at the lock
// now and then, and on which the others sleep. Releases then wake nobody,
// and a waiter finds the lock soon after its release (kLookOftenNs below).
// A holder whose turn (gate.h's kTurnNs) is over and finds someone in line
// gives way: its next take joins the end of the line instead of taking the
// lock at once, so the lock goes round the processes that queue.
//
// A child made by fork shares its parent's open file descriptions, and
// with them the parent's flock: a copy kept open would keep the parent's
// hold alive after the parent dies, for as long as the child lives. So the
// fork handler closes the child's copies at once (closing a copy leaves
// the parent's lock alone; only an unlock would drop it), and the child
// opens the lock anew the first time it waits: a child forked while its
// parent holds the semaphore queues behind it. The fork handlers also hand
// the child its in-process state as it would be without the parent's
// other threads: the gate is open.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/backend.h"
#include "platform/posix/descriptors.h"
#include "platform/posix/gate.h"
#include "platform/posix/lock_folder.h"

namespace tavms {
namespace platform {
namespace backend {
namespace {

// How often a wait follows a lock that someone keeps removing or replacing
// before it gives up and fails.
constexpr int kFollowLimit = 8;
// How often the first waiter in line looks at the lock: soon at first,
// for the holder of a single request, then every kLookOftenNs, so that a
// holder that gives way at the end of its turn leaves the lock unused for
// about 0.1 ms (1 ms let 4 processes keep only 0.73 of one's rate, 0.2 ms
// 0.90, on a loaded machine). A waiter still waiting after a few turns
// waits for a long request, and looks only every nap (gate.h's kNapNs).
constexpr int64_t kLookFirstNs = 50 * 1000;
constexpr int64_t kLookOftenNs = 200 * 1000;
constexpr int64_t kLookOftenForNs = 4 * kTurnNs;

struct SharedSemaphore {
    char name[128];
    char path[256];
    int opens;
    int lockFd;    // -1 until opened, and again once it failed or in a child
    int queueFd;   // the line; -1 when the lock has none: then no turns
    dev_t device;  // what lockFd locks
    ino_t inode;
    int64_t turnStartNs;     // when this process's current turn began
    int64_t lastReleaseNs;
    bool givingWay;  // the last release ended a turn that others wait for
    Gate gate;       // held by the thread of this process that holds the name
    SharedSemaphore *next;
};

struct Handle {
    SharedSemaphore *shared;
};

pthread_mutex_t registryLock = PTHREAD_MUTEX_INITIALIZER;
SharedSemaphore *registry = nullptr;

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

bool openLock(SharedSemaphore *s) {
    struct stat st;
    const int fd = openLockObject(AT_FDCWD, s->path, st);
    if (fd < 0) {
        return false;
    }
    s->lockFd = fd;
    s->device = st.st_dev;
    s->inode = st.st_ino;
    // A lock without a queue (a plain file, a folder turned read-only) still
    // excludes; only the turns are lost.
    struct stat queue;
    s->queueFd = S_ISDIR(st.st_mode) ? openLockObject(fd, "queue", queue) : -1;
    return true;
}

void closeLock(SharedSemaphore *s) {
    if (s->queueFd >= 0) {
        close(s->queueFd);
        s->queueFd = -1;
    }
    if (s->lockFd >= 0) {
        close(s->lockFd);
        s->lockFd = -1;
    }
    s->givingWay = false;
}

// Whether the path still names the object this process has open. A path
// that cannot be looked at for another reason than its absence is taken
// to, as it almost always does.
bool stillNamed(const SharedSemaphore *s) {
    struct stat st;
    if (lstat(s->path, &st) != 0) {
        return errno != ENOENT && errno != ENOTDIR;
    }
    return st.st_dev == s->device && st.st_ino == s->inode;
}

bool flockRetrying(int fd, int operation) {
    while (flock(fd, operation) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Whether another process stands first in line, that is, waits.
bool othersQueue(int queueFd) {
    if (flock(queueFd, LOCK_EX | LOCK_NB) == 0) {
        flock(queueFd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

void napNs(int64_t ns) {
    timespec nap = {time_t(ns / 1000000000), long(ns % 1000000000)};
    nanosleep(&nap, nullptr);
}

bool tryLock(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

// Waits in line for the lock: behind the process first in line, then
// first, looking at the lock until it is free. Without a line, blocked on
// the lock itself.
bool waitInLine(SharedSemaphore *s) {
    if (s->queueFd < 0 || !flockRetrying(s->queueFd, LOCK_EX)) {
        return flockRetrying(s->lockFd, LOCK_EX);
    }
    const int64_t since = monotonicNs();
    int64_t look = kLookFirstNs;
    bool taken;
    while (!(taken = tryLock(s->lockFd)) && (errno == EWOULDBLOCK || errno == EINTR)) {
        napNs(look);
        const int64_t most = monotonicNs() - since < kLookOftenForNs ? kLookOftenNs : kNapNs;
        look = look * 2 < most ? look * 2 : most;
    }
    flock(s->queueFd, LOCK_UN);
    return taken;
}

// Takes the lock of the open object: at once when it is free, unless this
// process gave way at its last release, else in line. A process that takes
// it at once after a pause starts a turn of its own; one that comes
// straight back goes on with its turn.
bool takeLock(SharedSemaphore *s) {
    if (!s->givingWay) {
        if (tryLock(s->lockFd)) {
            const int64_t now = monotonicNs();
            if (now - s->lastReleaseNs >= kNapNs) {
                s->turnStartNs = now;
            }
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
    }
    s->givingWay = false;
    const bool taken = waitInLine(s);
    s->turnStartNs = monotonicNs();
    return taken;
}

// Whether this release ends a turn that other processes queue for. The
// line is looked at once a turn is over; with nobody in it, a new turn
// begins, so a process that makes requests alone looks once a turn.
bool turnEndsForOthers(SharedSemaphore *s, int64_t now) {
    if (s->queueFd < 0 || now - s->turnStartNs < kTurnNs) {
        return false;
    }
    if (othersQueue(s->queueFd)) {
        return true;
    }
    s->turnStartNs = now;
    return false;
}

void releaseLock(SharedSemaphore *s) {
    const int64_t now = monotonicNs();
    if (turnEndsForOthers(s, now)) {
        s->givingWay = true;
    }
    flock(s->lockFd, LOCK_UN);
    s->lastReleaseNs = monotonicNs();
}

// Takes the lock now at the name's path, following it when someone
// removed or replaced what this process had open. The caller holds the
// gate, so no other thread of this process uses the lock meanwhile.
int lockName(SharedSemaphore *s) {
    for (int followed = 0; followed < kFollowLimit; ++followed) {
        if (s->lockFd < 0 && !openLock(s)) {
            return -1;
        }
        if (!takeLock(s)) {
            closeLock(s);
            return -1;
        }
        if (stillNamed(s)) {
            return 0;
        }
        closeLock(s);  // which lets the lock of what is no longer named go
    }
    return -1;
}

SharedSemaphore *findShared(const char *name) {
    for (SharedSemaphore *s = registry; s != nullptr; s = s->next) {
        if (strcmp(s->name, name) == 0) {
            return s;
        }
    }
    return nullptr;
}

// The name's record, refused when no lock folder is safe to use. The lock
// itself is opened now when it can be, else at the first wait: a lock that
// cannot be opened yet (a folder turned read-only) fails that wait, and a
// later one opens it once it can.
SharedSemaphore *createShared(const char *name) {
    if (strlen(name) >= sizeof(SharedSemaphore::name)) {
        return nullptr;
    }
    SharedSemaphore *s =
        static_cast<SharedSemaphore *>(calloc(1, sizeof(SharedSemaphore)));
    if (s == nullptr) {
        return nullptr;
    }
    snprintf(s->name, sizeof s->name, "%s", name);
    s->lockFd = -1;
    s->queueFd = -1;
    if (!lockPath(name, s->path)) {
        free(s);
        return nullptr;
    }
    openLock(s);
    gateReset(s->gate);
    s->next = registry;
    registry = s;
    return s;
}

void destroyShared(SharedSemaphore *s) {
    for (SharedSemaphore **p = &registry; *p != nullptr; p = &(*p)->next) {
        if (*p == s) {
            *p = s->next;
            break;
        }
    }
    closeLock(s);
    free(s);
}

// Around a fork the registry is locked, so the child gets it in a
// consistent state.
void beforeFork() { pthread_mutex_lock(&registryLock); }

void afterForkInParent() { pthread_mutex_unlock(&registryLock); }

// The child has one thread: the parent's holder and waiters are not in it.
void afterForkInChild() {
    for (SharedSemaphore *s = registry; s != nullptr; s = s->next) {
        gateReset(s->gate);
        closeLock(s);
    }
    pthread_mutex_unlock(&registryLock);
}

pthread_once_t forkHandlersOnce = PTHREAD_ONCE_INIT;

void installForkHandlers() {
    pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
}

} // namespace

void *semaphoreOpen(const char *name) {
    Handle *handle = static_cast<Handle *>(malloc(sizeof(Handle)));
    if (handle == nullptr) {
        return nullptr;
    }
    pthread_once(&forkHandlersOnce, installForkHandlers);
    pthread_mutex_lock(&registryLock);
    SharedSemaphore *s = findShared(name);
    if (s == nullptr) {
        s = createShared(name);
    }
    if (s != nullptr) {
        ++s->opens;
    }
    pthread_mutex_unlock(&registryLock);
    if (s == nullptr) {
        free(handle);
        return nullptr;
    }
    handle->shared = s;
    return handle;
}

int semaphoreWait(void *semaphore) {
    SharedSemaphore *s = static_cast<Handle *>(semaphore)->shared;
    gateEnter(s->gate);
    // Other processes are waited for with the gate held, so that threads of
    // this process queue on the gate meanwhile.
    if (lockName(s) == 0) {
        return 0;
    }
    gateOpen(s->gate);
    return -1;
}

int semaphoreRelease(void *semaphore) {
    SharedSemaphore *s = static_cast<Handle *>(semaphore)->shared;
    // Like a Windows semaphore at its maximum count, one not taken cannot
    // be released.
    if (!gateBeginRelease(s->gate)) {
        return -1;
    }
    releaseLock(s);
    gateOpen(s->gate);
    return 0;
}

void semaphoreClose(void *semaphore) {
    Handle *handle = static_cast<Handle *>(semaphore);
    pthread_mutex_lock(&registryLock);
    if (--handle->shared->opens == 0) {
        destroyShared(handle->shared);
    }
    pthread_mutex_unlock(&registryLock);
    free(handle);
}

} // namespace backend
} // namespace platform
} // namespace tavms
