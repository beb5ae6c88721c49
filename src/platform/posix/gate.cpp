// The gate of gate.h on a private futex.
#include "platform/posix/gate.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace tavms {
namespace platform {
namespace backend {
namespace {

// Held: a thread has the gate. Sleepers: a thread may sleep on it.
// Releasing: set from the start of a release until the gate is let go, so
// that of two releases only one goes ahead. TurnWanted: a thread has waited
// longer than its turn. HandedOver: a release left the gate held for the
// first sleeper to claim it.
constexpr uint32_t kGateHeld = 1u;
constexpr uint32_t kGateSleepers = 2u;
constexpr uint32_t kGateReleasing = 4u;
constexpr uint32_t kGateTurnWanted = 8u;
constexpr uint32_t kGateHandedOver = 16u;

// The longest a sleeper sleeps before it looks at the gate again, and so
// also the shortest time between two wake-ups that found the gate taken.
constexpr int64_t kNapNs = 1000 * 1000;
// A turn: how long a thread waits before it asks for the gate to be handed
// to a sleeper, and how long the holders since the last hand-over keep it
// before it is.
constexpr int64_t kTurnNs = 2 * 1000 * 1000;

int64_t monotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool replace(Gate &gate, uint32_t &expected, uint32_t desired) {
    return __atomic_compare_exchange_n(&gate.word, &expected, desired, false,
                                       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// Sleeps while the gate reads `seen`, at most a nap; true when a release
// woke this thread.
bool nap(Gate &gate, uint32_t seen) {
    const timespec limit = {0, long(kNapNs)};
    return syscall(SYS_futex, &gate.word, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, seen,
                   &limit, nullptr, 0) == 0;
}

void wakeOne(Gate &gate) {
    __atomic_store_n(&gate.lastWakeNs, monotonicNs(), __ATOMIC_RELAXED);
    (void)syscall(SYS_futex, &gate.word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr,
                  nullptr, 0);
}

// Whether a release with sleepers should wake one: always, unless the
// last wake-up found the gate taken again and was less than a nap ago.
bool wakeDue(const Gate &gate) {
    return __atomic_load_n(&gate.wastedWake, __ATOMIC_RELAXED) == 0 ||
           monotonicNs() - __atomic_load_n(&gate.lastWakeNs, __ATOMIC_RELAXED) >= kNapNs;
}

// Whether the holders since the last hand-over have had their turn.
bool turnOver(const Gate &gate) {
    return monotonicNs() - __atomic_load_n(&gate.turnStartNs, __ATOMIC_RELAXED) >= kTurnNs;
}

void noteWake(Gate &gate, bool wasted) {
    __atomic_store_n(&gate.wastedWake, wasted ? 1u : 0u, __ATOMIC_RELAXED);
}

} // namespace

void gateReset(Gate &gate) {
    gate.word = 0;
    gate.wastedWake = 0;
    gate.lastWakeNs = 0;
    gate.turnStartNs = 0;
}

// Open: taken at once. Handed over: claimed by a thread that has slept on
// the gate, never by one that has just come, which is how a last holder
// that comes straight back is kept from taking it again. Taken after a
// sleep, the gate keeps the sleeper bit, as other sleepers may remain.
void gateEnter(Gate &gate) {
    uint32_t seen = 0;
    if (replace(gate, seen, kGateHeld)) {
        return;
    }
    const int64_t since = monotonicNs();
    bool slept = false, woken = false;
    for (;;) {
        if (seen == 0) {
            if (replace(gate, seen, kGateHeld | kGateSleepers)) {
                break;
            }
            continue;
        }
        if ((seen & kGateHandedOver) != 0 && slept) {
            if (replace(gate, seen, seen & ~kGateHandedOver)) {
                __atomic_store_n(&gate.turnStartNs, monotonicNs(), __ATOMIC_RELAXED);
                break;
            }
            continue;
        }
        uint32_t marked = seen | kGateSleepers;
        if (slept && (seen & kGateHandedOver) == 0 && monotonicNs() - since >= kTurnNs) {
            marked |= kGateTurnWanted;
        }
        if (marked != seen && !replace(gate, seen, marked)) {
            continue;
        }
        if (woken) {
            noteWake(gate, true);
        }
        woken = nap(gate, marked);
        slept = true;
        seen = __atomic_load_n(&gate.word, __ATOMIC_RELAXED);
    }
    if (woken) {
        noteWake(gate, false);
    }
}

bool gateBeginRelease(Gate &gate) {
    uint32_t seen = __atomic_load_n(&gate.word, __ATOMIC_RELAXED);
    for (;;) {
        if ((seen & kGateHeld) == 0 || (seen & (kGateReleasing | kGateHandedOver)) != 0) {
            return false;
        }
        if (replace(gate, seen, seen | kGateReleasing)) {
            return true;
        }
    }
}

void gateOpen(Gate &gate) {
    uint32_t seen = __atomic_load_n(&gate.word, __ATOMIC_RELAXED);
    const bool handOver = (seen & kGateTurnWanted) != 0 && turnOver(gate);
    for (;;) {
        if (handOver && (seen & kGateTurnWanted) != 0) {
            const uint32_t handed = kGateHeld | kGateSleepers | kGateHandedOver;
            if (__atomic_compare_exchange_n(&gate.word, &seen, handed, false,
                                            __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
                wakeOne(gate);
                return;
            }
            continue;
        }
        if (__atomic_compare_exchange_n(&gate.word, &seen, 0u, false, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED)) {
            break;
        }
    }
    if ((seen & kGateSleepers) != 0 && wakeDue(gate)) {
        wakeOne(gate);
    }
}

} // namespace backend
} // namespace platform
} // namespace tavms
