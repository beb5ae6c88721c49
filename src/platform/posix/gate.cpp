// The gate of gate.h on a private futex.
#include "platform/posix/gate.h"

#include <linux/futex.h>
#include <string.h>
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
    noteWakeSent(gate.book);
    (void)syscall(SYS_futex, &gate.word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr,
                  nullptr, 0);
}

} // namespace

int64_t monotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool wakeDue(const TurnBook &book) {
    return __atomic_load_n(&book.wastedWake, __ATOMIC_RELAXED) == 0 ||
           monotonicNs() - __atomic_load_n(&book.lastWakeNs, __ATOMIC_RELAXED) >= kNapNs;
}

void noteWakeSent(TurnBook &book) {
    __atomic_store_n(&book.lastWakeNs, monotonicNs(), __ATOMIC_RELAXED);
}

void noteWakeOutcome(TurnBook &book, bool wasted) {
    __atomic_store_n(&book.wastedWake, wasted ? 1u : 0u, __ATOMIC_RELAXED);
}

bool turnOver(const TurnBook &book) {
    return monotonicNs() - __atomic_load_n(&book.turnStartNs, __ATOMIC_RELAXED) >= kTurnNs;
}

void noteTurnStart(TurnBook &book) {
    __atomic_store_n(&book.turnStartNs, monotonicNs(), __ATOMIC_RELAXED);
    __atomic_store_n(&book.turnWanted, 0u, __ATOMIC_RELAXED);
}

void gateReset(Gate &gate) {
    memset(&gate, 0, sizeof gate);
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
                noteTurnStart(gate.book);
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
            noteWakeOutcome(gate.book, true);
        }
        woken = nap(gate, marked);
        slept = true;
        seen = __atomic_load_n(&gate.word, __ATOMIC_RELAXED);
    }
    if (woken) {
        noteWakeOutcome(gate.book, false);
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
    const bool handOver = (seen & kGateTurnWanted) != 0 && turnOver(gate.book);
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
    if ((seen & kGateSleepers) != 0 && wakeDue(gate.book)) {
        wakeOne(gate);
    }
}

} // namespace backend
} // namespace platform
} // namespace tavms
