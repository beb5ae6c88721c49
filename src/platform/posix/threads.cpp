// Worker threads on POSIX. pthreads has no wait for "either of two threads",
// so every thread marks its end under one lock and wakes one condition
// variable that the waits watch.
#include <pthread.h>
#include <stdlib.h>

#include "platform/backend.h"

namespace tavms {
namespace platform {
namespace backend {
namespace {

// Runs a routine on a new pthread and lets callers wait for one thread or for the first of two.
// The handle is a heap record that threadStart fills and the trampoline shares: it runs the
// routine, then sets ended, which the waits read under the same lock. A wait leaves the record in
// place, so a started thread still needs one threadClose, and its handle is dead afterwards.
struct ThreadObject {
    pthread_t id;
    ThreadRoutine routine;
    void *argument;
    bool ended;
};

pthread_mutex_t endLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t endSignal = PTHREAD_COND_INITIALIZER;

ThreadObject *object(Thread t) { return static_cast<ThreadObject *>(t); }

// Call with endLock held. Null counts as not ended, so a pair with one null handle waits on the
// other alone.
bool ended(Thread t) { return t != nullptr && object(t)->ended; }

void *trampoline(void *argument) {
    ThreadObject *t = static_cast<ThreadObject *>(argument);
    t->routine(t->argument);
    pthread_mutex_lock(&endLock);
    t->ended = true;
    pthread_cond_broadcast(&endSignal);
    pthread_mutex_unlock(&endLock);
    return nullptr;
}

} // namespace

Thread threadStart(ThreadRoutine routine, void *argument) {
    ThreadObject *t = static_cast<ThreadObject *>(malloc(sizeof(ThreadObject)));
    if (t == nullptr) {
        return nullptr;
    }
    t->routine = routine;
    t->argument = argument;
    t->ended = false;
    if (pthread_create(&t->id, nullptr, trampoline, t) != 0) {
        free(t);
        return nullptr;
    }
    return t;
}

int threadWaitAny(Thread first, Thread second) {
    if (first == nullptr && second == nullptr) {
        return -1;
    }
    pthread_mutex_lock(&endLock);
    while (!ended(first) && !ended(second)) {
        pthread_cond_wait(&endSignal, &endLock);
    }
    // If both have ended, the first wins and the result is 0.
    int which = ended(first) ? 0 : 1;
    pthread_mutex_unlock(&endLock);
    return which;
}

int threadWait(Thread thread) {
    if (thread == nullptr) {
        return -1;
    }
    pthread_mutex_lock(&endLock);
    while (!ended(thread)) {
        pthread_cond_wait(&endSignal, &endLock);
    }
    pthread_mutex_unlock(&endLock);
    return 0;
}

void threadClose(Thread thread) {
    if (thread == nullptr) {
        return;
    }
    // Blocks until the thread is finished, because the trampoline still writes to the record that
    // is freed next.
    pthread_join(object(thread)->id, nullptr);
    free(object(thread));
}

} // namespace backend
} // namespace platform
} // namespace tavms
