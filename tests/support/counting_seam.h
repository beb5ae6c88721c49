// A counting layer over the platform table. It keeps books on what the
// library takes and gives back (socket library starts, sockets and the
// holds on them, threads, the request semaphore, heap blocks), records the
// readiness waits it asks for, and can make the Nth call of one kind fail.
//
// It wraps whatever the table holds when it is installed: the system's own
// services or a fake's, such as the fuzz target's network. Nothing here uses
// GoogleTest, so the fuzz target shares it with the unit tests.
#ifndef TAVMS_TESTS_COUNTING_SEAM_H
#define TAVMS_TESTS_COUNTING_SEAM_H

#include <stddef.h>

#include <atomic>
#include <vector>

#include "platform/platform.h"

namespace tavtest {

// One readiness wait as the library asked for it.
struct AskedWait {
    bool forWrite;
    unsigned int seconds;
};

// Counts of the calls that succeeded, in the table below the seam.
struct Books {
    std::atomic<int> netStarts{0}, netEnds{0};
    std::atomic<int> socketsOpened{0}, socketsClosed{0}, closeFailures{0};
    std::atomic<int> socketRetains{0}, socketReleases{0};
    std::atomic<int> threadsStarted{0}, threadsClosed{0};
    std::atomic<int> semaphoresOpened{0}, semaphoresClosed{0};
    std::atomic<int> semaphoreTakes{0}, semaphoreReleases{0};
    std::atomic<int> receives{0};
    // Frees of a non-null block the seam never saw allocated.
    std::atomic<int> foreignFrees{0};

    int netStartsOpen() const { return netStarts - netEnds; }
    int socketsOpen() const { return socketsOpened - socketsClosed; }
    // Every handle has one hold from its open and one per retain.
    int socketHolds() const {
        return socketsOpened + socketRetains - socketsClosed - socketReleases;
    }
    int threadsOpen() const { return threadsStarted - threadsClosed; }
    int semaphoresOpen() const { return semaphoresOpened - semaphoresClosed; }
    int semaphoreHeld() const { return semaphoreTakes - semaphoreReleases; }

    size_t liveBlocks() const;
    // Whether `block` is a live block of at least `size` bytes.
    bool ownsBlock(const void *block, size_t size = 0) const;
    std::vector<AskedWait> waits() const;
};

// What a failure counts: heap allocations, or the other platform calls.
enum class CallKind { kHeap, kPlatform };

namespace countingSeam {

// Wraps the table as it stands and empties the books; installing again
// while installed only empties them. The caller restores the table (a
// SeamScope does).
void install();
Books &books();

// From now on the `n`th call (1-based) of `kind` fails, counting only the
// calls of `service` (a Syscalls member name) when one is given. A failing
// call with side effects of its own (a close, a release, the end of the
// socket library) still makes them and only reports the failure: skipping
// them would leak by itself. The tick count cannot fail; its failure is a
// jump of ten minutes.
void failNth(CallKind kind, long n, const char *service = nullptr);
void stopFailing();
// The service whose call was made to fail, null until then.
const char *failedService();
void forgetFailure();

} // namespace countingSeam

} // namespace tavtest

#endif
