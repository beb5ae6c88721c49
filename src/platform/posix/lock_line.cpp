// Waiting in line for the request lock, in turns (lock_line.h).
#include "platform/posix/lock_line.h"

#include <errno.h>
#include <sys/file.h>
#include <time.h>

#include "platform/posix/gate.h"

namespace tavms {
namespace platform {
namespace backend {
namespace {

// How often the first waiter in line looks at the lock: soon at first,
// for the holder of a single request, then every kLookOftenNs, so that a
// holder that gives way at the end of its turn leaves the lock unused for
// about 0.1 ms (1 ms let 4 processes keep only 0.73 of one's rate, 0.2 ms
// 0.90, on a loaded machine). A waiter still waiting after a few turns
// waits for a long request, and looks only every nap (gate.h's kNapNs).
constexpr int64_t kLookFirstNs = 50 * 1000;
constexpr int64_t kLookOftenNs = 200 * 1000;
constexpr int64_t kLookOftenForNs = 4 * kTurnNs;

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
bool waitInLine(int lockFd, int queueFd) {
    if (queueFd < 0 || !flockRetrying(queueFd, LOCK_EX)) {
        return flockRetrying(lockFd, LOCK_EX);
    }
    const int64_t since = monotonicNs();
    int64_t look = kLookFirstNs;
    bool taken;
    while (!(taken = tryLock(lockFd)) && (errno == EWOULDBLOCK || errno == EINTR)) {
        napNs(look);
        const int64_t most = monotonicNs() - since < kLookOftenForNs ? kLookOftenNs : kNapNs;
        look = look * 2 < most ? look * 2 : most;
    }
    flock(queueFd, LOCK_UN);
    return taken;
}

// Whether this release ends a turn that other processes queue for. The
// line is looked at once a turn is over; with nobody in it, a new turn
// begins, so a process that makes requests alone looks once a turn.
bool turnEndsForOthers(int queueFd, Turns &turns, int64_t now) {
    if (queueFd < 0 || now - turns.startNs < kTurnNs) {
        return false;
    }
    if (othersQueue(queueFd)) {
        return true;
    }
    turns.startNs = now;
    return false;
}

} // namespace

// A process that takes the lock at once after a pause starts a turn of its
// own; one that comes straight back goes on with its turn.
bool takeInTurn(int lockFd, int queueFd, Turns &turns) {
    if (!turns.givingWay) {
        if (tryLock(lockFd)) {
            const int64_t now = monotonicNs();
            if (now - turns.lastReleaseNs >= kNapNs) {
                turns.startNs = now;
            }
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
    }
    turns.givingWay = false;
    const bool taken = waitInLine(lockFd, queueFd);
    turns.startNs = monotonicNs();
    return taken;
}

void releaseInTurn(int lockFd, int queueFd, Turns &turns) {
    const int64_t now = monotonicNs();
    if (turnEndsForOthers(queueFd, turns, now)) {
        turns.givingWay = true;
    }
    flock(lockFd, LOCK_UN);
    turns.lastReleaseNs = monotonicNs();
}

} // namespace backend
} // namespace platform
} // namespace tavms
