// The line in which processes wait for the request lock, and their turns.
//
// A release of a flock wakes every process blocked on it, and a holder
// that comes straight back, as a process making request after request
// does, takes the lock again before a woken waiter runs; that waiter
// sleeps on, and every request would pay wake-ups for nothing. So waiters
// form a line instead: a second lock object (the lock folder's "queue"),
// whose exclusive flock the first waiter holds while it looks at the lock
// now and then, and on which the others sleep. Releases then wake nobody,
// and a waiter finds the lock soon after its release. A holder whose turn
// (gate.h's kTurnNs) is over and finds someone in line gives way: its next
// take joins the end of the line instead of taking the lock at once, so
// the lock goes round the processes that queue.
#ifndef TAVMS_PLATFORM_POSIX_LOCK_LINE_H
#define TAVMS_PLATFORM_POSIX_LOCK_LINE_H

#include <stdint.h>

namespace tavms {
namespace platform {
namespace backend {

// What a process keeps of its turns at one lock.
struct Turns {
    int64_t startNs;        // when this process's current turn began
    int64_t lastReleaseNs;
    bool givingWay;  // the last release ended a turn that others wait for
};

// Takes the exclusive flock of `lockFd`: at once when it is free, unless
// this process gave way at its last release, else in the line of
// `queueFd` (-1: no line, blocked on the lock itself). False when a flock
// failed.
bool takeInTurn(int lockFd, int queueFd, Turns &turns);

// Lets the flock of `lockFd` go, and notes whether this release ended a
// turn that others queue for.
void releaseInTurn(int lockFd, int queueFd, Turns &turns);

} // namespace backend
} // namespace platform
} // namespace tavms

#endif
