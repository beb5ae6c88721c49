// A lock of one process that threads take in turn: cheap while it is free,
// cheap while one thread keeps coming back for it, and fair, in turns of
// about 25 ms, while several queue.
//
// A thread that finds the gate open takes it with one atomic operation,
// even when others sleep on it. Waking a sleeper costs the releasing
// thread a system call and the machine a wake-up, and when the releasing
// thread comes straight back for the gate, as a thread making request
// after request does, the sleeper finds it taken again and sleeps on: the
// wake-up was for nothing. So a release wakes a sleeper at once unless the
// last wake-up was wasted that way and was less than a nap ago; sleepers
// nap at most that long, so one that no release woke looks again by then.
// A thread that has waited longer than a turn asks for one, and the first
// release once the holders since the last hand-over have had a turn of
// their own hands the gate straight to a sleeper instead of opening it:
// threads that queue take turns, and pay a wake-up per turn rather than
// per request. The times are a compromise measured with eight threads on
// a machine whose every core was busy: the threads made about 14 000
// requests a second with turns of 10 ms and 32 000 to 37 000 with 25 or
// 50 ms, one thread alone 21 000 to 42 000, as a thread that takes over
// runs slower at first, most likely until the scheduler has placed it and
// the server's thread well. The price is latency under contention: with n
// threads queued, a thread may wait about n - 1 turns. A waiter that no
// release woke waits at most a nap longer than it had to, once, at the end
// of a busy spell.
#ifndef TAVMS_PLATFORM_POSIX_GATE_H
#define TAVMS_PLATFORM_POSIX_GATE_H

#include <stdint.h>

namespace tavms {
namespace platform {
namespace backend {

// What a lock that follows these rules keeps to apply them.
struct TurnBook {
    uint32_t wastedWake;  // 1 when the last woken sleeper found the lock taken
    uint32_t turnWanted;  // 1 when a waiter has waited longer than a turn
    int64_t lastWakeNs;   // when a release last woke a sleeper
    int64_t turnStartNs;  // when the lock was last handed over
};

// The longest a sleeper sleeps before it looks at the lock again, and so
// also the shortest time between two wake-ups that found the lock taken.
constexpr int64_t kNapNs = 5 * 1000 * 1000;
// A turn: how long a thread waits before it asks for the lock to be handed
// to a sleeper, and how long the holders since the last hand-over keep it
// before it is.
constexpr int64_t kTurnNs = 25 * 1000 * 1000;

int64_t monotonicNs();
// Whether a release that finds sleepers should wake one: always, unless
// the last wake-up found the lock taken again and was less than a nap ago.
bool wakeDue(const TurnBook &book);
// A release is about to wake a sleeper.
void noteWakeSent(TurnBook &book);
// A woken sleeper found the lock taken (`wasted`), or took it.
void noteWakeOutcome(TurnBook &book, bool wasted);
// Whether the holders since the last hand-over have had their turn.
bool turnOver(const TurnBook &book);
// A sleeper took the lock handed over to it.
void noteTurnStart(TurnBook &book);

struct Gate {
    uint32_t word;  // the kGate* bits of gate.cpp; 0 while open
    TurnBook book;
};

// An open gate; also what a forked child makes of its parent's gates, as
// the threads that held them or waited are not in the child.
void gateReset(Gate &gate);

// Takes the gate, waiting as long as it takes.
void gateEnter(Gate &gate);

// Starts the release of a gate that is held; false when it is not held or
// another release is already under way.
bool gateBeginRelease(Gate &gate);

// Lets the gate go: to a sleeper whose turn it is, or open.
void gateOpen(Gate &gate);

} // namespace backend
} // namespace platform
} // namespace tavms

#endif
