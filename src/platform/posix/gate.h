// A lock of one process that threads take in turn: cheap while it is free,
// cheap while one thread keeps coming back for it, and fair within a few
// milliseconds while several queue.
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
// threads that queue take turns of a few milliseconds each, and pay a
// wake-up per turn rather than per request.
#ifndef TAVMS_PLATFORM_POSIX_GATE_H
#define TAVMS_PLATFORM_POSIX_GATE_H

#include <stdint.h>

namespace tavms {
namespace platform {
namespace backend {

struct Gate {
    uint32_t word;        // the kGate* bits of gate.cpp; 0 while open
    uint32_t wastedWake;  // 1 when the last woken sleeper found the gate taken
    int64_t lastWakeNs;   // when a release last woke a sleeper
    int64_t turnStartNs;  // when the gate was last handed over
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
