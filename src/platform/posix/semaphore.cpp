// The request semaphore on POSIX.
//
// Windows gives every process that opens a named semaphore the same kernel
// object. Here a lock file stands for the name across processes: flock on it
// is released by the kernel when its holder dies, so a killed holder never
// leaves the semaphore taken. flock locks belong to an open file, not to a
// thread, so within one process one open file is shared by every handle of
// the name, and an in-process flag with a condition variable lets one thread
// at a time hold it; the count is then 1 across all objects and processes.
//
// The last handle of a process removes the lock file when nobody holds it,
// so names leave nothing behind. A waiter that then locks the removed file
// sees that the name no longer leads to it, and locks the name's new file.
//
// A child made by fork shares its parent's open lock files, and with them
// the parent's flock locks. So a child never locks, unlocks or removes
// through an inherited file: the fork handler closes its copies at once
// (a copy kept open would keep the parent's lock alive after the parent
// dies, for as long as the child lives), and the child opens the lock file
// anew the first time it waits. The fork handlers also hand the child its
// in-process state as it would be without the parent's other threads:
// nobody holds the name.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/backend.h"
#include "platform/posix/paths.h"

namespace tavms {
namespace platform {
namespace backend {
namespace {

struct SharedSemaphore {
    char name[128];
    char path[256];
    int opens;
    int lockFd;  // -1 in a forked child until it first waits
    pthread_mutex_t mutex;
    pthread_cond_t released;
    bool held;
    bool inherited;  // lockFd came from the parent across a fork
    SharedSemaphore *next;
};

struct Handle {
    SharedSemaphore *shared;
};

pthread_mutex_t registryLock = PTHREAD_MUTEX_INITIALIZER;
SharedSemaphore *registry = nullptr;

// A directory that belongs to this user alone: nobody else can plant a
// file or a link in it.
bool privateDirectory(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

bool makePrivateDirectory(const char *path) {
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        return false;
    }
    return privateDirectory(path);
}

// A directory of this user's that nobody else can write to, so nobody else
// can put anything in the place of a folder made in it. `create`: made
// (0700) when missing. `follow`: the path may itself be a link, as a home
// folder or a folder the user names may be; the folders made below them
// may not.
bool ownDirectory(const char *path, bool create, bool follow) {
    if (create && mkdir(path, 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat st;
    const int rc = follow ? stat(path, &st) : lstat(path, &st);
    return rc == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
           (st.st_mode & 022) == 0;
}

// `format` filled into `path`; false when it does not fit.
__attribute__((format(printf, 3, 4)))
bool formatPath(char *path, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(path, size, format, args);
    va_end(args);
    return n > 0 && size_t(n) < size;
}

bool absolute(const char *path) { return path != nullptr && path[0] == '/'; }

// The user's runtime directory as the environment names it.
bool inRuntimeDirectory(char *path, size_t size) {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    return absolute(runtime) && privateDirectory(runtime) &&
           formatPath(path, size, "%s/TavMtlComm", runtime) && makePrivateDirectory(path);
}

// The runtime directory the system keeps for the user while logged in
// (/run/user/<uid>), which is what XDG_RUNTIME_DIR usually names: a cron
// job or a service without the variable then shares the lock with the
// user's desktop tools.
bool inSystemRuntimeDirectory(char *path, size_t size) {
    char runtime[192];
    return formatPath(runtime, sizeof runtime, "%s/%lu", runtimeDirectoryRoot,
                      (unsigned long)getuid()) &&
           privateDirectory(runtime) &&
           formatPath(path, size, "%s/TavMtlComm", runtime) && makePrivateDirectory(path);
}

// The user's home folder: $HOME, else the user database's entry.
bool homeFolder(char *path, size_t size) {
    const char *home = getenv("HOME");
    if (absolute(home)) {
        return formatPath(path, size, "%s", home);
    }
    struct passwd entry;
    struct passwd *found = nullptr;
    char buffer[1024];
    return getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 &&
           found != nullptr && absolute(entry.pw_dir) &&
           formatPath(path, size, "%s", entry.pw_dir);
}

// The user's state folder ($XDG_STATE_HOME, else ~/.local/state), which
// exists whether or not the user is logged in and which only the user can
// write to.
bool inStateFolder(char *path, size_t size) {
    char state[192];
    const char *xdgState = getenv("XDG_STATE_HOME");
    if (absolute(xdgState)) {
        if (!formatPath(state, sizeof state, "%s", xdgState) ||
            !ownDirectory(state, true, true)) {
            return false;
        }
    } else {
        char home[192];
        if (!homeFolder(home, sizeof home) || !ownDirectory(home, false, true) ||
            !formatPath(state, sizeof state, "%s/.local", home) ||
            !ownDirectory(state, true, false) ||
            !formatPath(state, sizeof state, "%s/.local/state", home) ||
            !ownDirectory(state, true, false)) {
            return false;
        }
    }
    return formatPath(path, size, "%s/TavMtlComm", state) && makePrivateDirectory(path);
}

// The lock files live in a folder of the user's own that no other user can
// create first, the first of: the runtime directory the environment names,
// the system's runtime directory of the user, the user's state folder. A
// folder in /tmp, which anyone can plant in advance, is the last resort
// and is refused when someone else got there first.
bool lockDirectory(char *path, size_t size) {
    return inRuntimeDirectory(path, size) || inSystemRuntimeDirectory(path, size) ||
           inStateFolder(path, size) ||
           (formatPath(path, size, "%s/TavMtlComm-%lu", lockFallbackRoot,
                       (unsigned long)getuid()) &&
            makePrivateDirectory(path));
}

// The lock file of `name`; false when its directory is not safe to use.
bool lockPath(const char *name, char (&path)[256]) {
    char directory[192];
    if (!lockDirectory(directory, sizeof directory)) {
        return false;
    }
    int n = snprintf(path, sizeof path, "%s/", directory);
    // Only plain characters of the name reach the file system.
    for (const char *c = name; *c != '\0' && n < (int)sizeof path - 6; ++c) {
        bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                     (*c >= '0' && *c <= '9') || *c == '_' || *c == '-';
        path[n++] = plain ? *c : '_';
    }
    snprintf(path + n, sizeof path - n, ".lock");
    return true;
}

int openLockFile(const char *path) {
    return open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Whether the open lock file is still the one the path names. Lock files
// are only ever created and removed under their one name, so a file that
// still has a link is the named one.
bool stillNamed(int fd) {
    struct stat open;
    return fstat(fd, &open) == 0 && open.st_nlink > 0;
}

SharedSemaphore *findShared(const char *name) {
    for (SharedSemaphore *s = registry; s != nullptr; s = s->next) {
        if (strcmp(s->name, name) == 0) {
            return s;
        }
    }
    return nullptr;
}

SharedSemaphore *createShared(const char *name) {
    if (strlen(name) >= sizeof(SharedSemaphore::name)) {
        return nullptr;
    }
    char path[256];
    if (!lockPath(name, path)) {
        return nullptr;
    }
    int fd = openLockFile(path);
    if (fd < 0) {
        return nullptr;
    }
    SharedSemaphore *s =
        static_cast<SharedSemaphore *>(malloc(sizeof(SharedSemaphore)));
    if (s == nullptr) {
        close(fd);
        return nullptr;
    }
    snprintf(s->name, sizeof s->name, "%s", name);
    snprintf(s->path, sizeof s->path, "%s", path);
    s->opens = 0;
    s->lockFd = fd;
    pthread_mutex_init(&s->mutex, nullptr);
    pthread_cond_init(&s->released, nullptr);
    s->held = false;
    s->inherited = false;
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
    if (!s->inherited && flock(s->lockFd, LOCK_EX | LOCK_NB) == 0 &&
        stillNamed(s->lockFd)) {
        unlink(s->path);
    }
    if (s->lockFd >= 0) {
        close(s->lockFd);
    }
    pthread_cond_destroy(&s->released);
    pthread_mutex_destroy(&s->mutex);
    free(s);
}

int lockFile(int fd, int operation) {
    int rc;
    do {
        rc = flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Opens this process's own lock file in a child made by fork, whose
// inherited one the fork handler has closed.
bool ownLockFile(SharedSemaphore *s) {
    if (!s->inherited) {
        return true;
    }
    int fd = openLockFile(s->path);
    if (fd < 0) {
        return false;
    }
    s->lockFd = fd;
    s->inherited = false;
    return true;
}

// Locks the name's current lock file, following it when another process
// removed the one this process had open. The caller holds the in-process
// flag, so no other thread of this process uses lockFd meanwhile.
int lockName(SharedSemaphore *s) {
    if (!ownLockFile(s)) {
        return -1;
    }
    for (;;) {
        if (lockFile(s->lockFd, LOCK_EX) != 0) {
            return -1;
        }
        if (stillNamed(s->lockFd)) {
            return 0;
        }
        int fd = openLockFile(s->path);
        if (fd < 0) {
            lockFile(s->lockFd, LOCK_UN);
            return -1;
        }
        close(s->lockFd);
        s->lockFd = fd;
    }
}

// Around a fork every lock of this file is taken, so the child gets them
// in a consistent state; none is held across a wait for another process.
void beforeFork() {
    pthread_mutex_lock(&registryLock);
    for (SharedSemaphore *s = registry; s != nullptr; s = s->next) {
        pthread_mutex_lock(&s->mutex);
    }
}

void afterForkInParent() {
    for (SharedSemaphore *s = registry; s != nullptr; s = s->next) {
        pthread_mutex_unlock(&s->mutex);
    }
    pthread_mutex_unlock(&registryLock);
}

// The child has one thread: the parent's holder and waiters are not in it.
// Closing the child's copy of a lock file leaves the parent's lock alone:
// the parent still has the file open.
void afterForkInChild() {
    for (SharedSemaphore *s = registry; s != nullptr; s = s->next) {
        s->held = false;
        if (s->lockFd >= 0) {
            close(s->lockFd);
            s->lockFd = -1;
        }
        s->inherited = true;
        pthread_cond_init(&s->released, nullptr);
        pthread_mutex_unlock(&s->mutex);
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
    pthread_mutex_lock(&s->mutex);
    while (s->held) {
        pthread_cond_wait(&s->released, &s->mutex);
    }
    s->held = true;
    pthread_mutex_unlock(&s->mutex);
    // Other processes are waited for outside the mutex, so that threads of
    // this process queue on the condition variable meanwhile.
    if (lockName(s) == 0) {
        return 0;
    }
    pthread_mutex_lock(&s->mutex);
    s->held = false;
    pthread_cond_signal(&s->released);
    pthread_mutex_unlock(&s->mutex);
    return -1;
}

int semaphoreRelease(void *semaphore) {
    SharedSemaphore *s = static_cast<Handle *>(semaphore)->shared;
    pthread_mutex_lock(&s->mutex);
    // Like a Windows semaphore at its maximum count, one not taken cannot
    // be released.
    bool wasHeld = s->held;
    if (wasHeld) {
        lockFile(s->lockFd, LOCK_UN);
        s->held = false;
        pthread_cond_signal(&s->released);
    }
    pthread_mutex_unlock(&s->mutex);
    return wasHeld ? 0 : -1;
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

const char *runtimeDirectoryRoot = "/run/user";
const char *lockFallbackRoot = "/tmp";

} // namespace platform
} // namespace tavms
