// The request semaphore on POSIX.
//
// Windows gives every process that opens a named semaphore the same kernel
// object. Here the name is a lock in the user's lock folder (lock_file.h),
// which the kernel keeps between processes, and waiters take turns in its
// line (lock_line.h). Within one process a gate (gate.h) lets one thread
// at a time hold the name, so at most one thread per process waits on the
// lock; the count is then 1 across all objects and processes. The objects
// of one process that open a name share one record of it, found in a
// registry by name and dropped at the last close.
//
// A child made by fork shares its parent's open file descriptions, and
// with them the parent's flock: a copy kept open would keep the parent's
// hold alive after the parent dies, for as long as the child lives. So the
// fork handler closes the child's copies at once, and the child opens the
// lock anew the first time it waits: a child forked while its parent holds
// the semaphore queues behind it. The fork handlers also hand the child
// its in-process state as it would be without the parent's other threads:
// the gate is open.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/backend.h"
#include "platform/posix/gate.h"
#include "platform/posix/lock_file.h"
#include "platform/posix/lock_folder.h"

namespace tavms {
namespace platform {
namespace backend {
namespace {

struct SharedSemaphore {
    char name[128];
    int opens;
    LockFile lock;
    Gate gate;  // held by the thread of this process that holds the name
    SharedSemaphore *next;
};

struct Handle {
    SharedSemaphore *shared;
};

pthread_mutex_t registryLock = PTHREAD_MUTEX_INITIALIZER;
SharedSemaphore *registry = nullptr;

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
    s->lock.lockFd = -1;
    s->lock.queueFd = -1;
    if (!lockPath(name, s->lock.path)) {
        free(s);
        return nullptr;
    }
    openLockFile(s->lock);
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
    closeLockFile(s->lock);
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
        closeLockFile(s->lock);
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
    if (takeLockFile(s->lock) == 0) {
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
    releaseLockFile(s->lock);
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
