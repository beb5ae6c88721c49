// The cost of the success path, counted through the platform table: heap
// blocks and operating-system services per request. Built against the static
// library, whose table can be replaced.
//
//   tavmtl_bench_cost count X Y B N      counts over N requests of each kind
//   tavmtl_bench_cost exchanges X Y B N  connects, then N getConfig requests
//                                        (run under strace -c -f, with N = 0
//                                        for the connect-only baseline)
//   tavmtl_bench_cost whatif X Y B N     getConfig and connect times with
//                                        platform services replaced by the
//                                        cheaper ones they could be, N rounds
//   tavmtl_bench_cost lock X Y B N       N getConfig requests, each take and
//                                        release of the request lock between
//                                        marker calls (run under strace -f:
//                                        the calls between the markers are
//                                        the lock's own)
// X, Y and B are the addresses that `tavmtl_bench --serve` prints.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "library_client.h"
#include "platform/platform.h"
#include "protocol.h"
#include "whatif.h"

using namespace tavbench;
namespace p = tavms::platform;

namespace {

struct Counts {
    long allocations, allocatedBytes, waits, sends, receives, semaphoreOps,
        uuids, clockReads;
};
Counts gCounts;

void *countedAlloc(size_t size) {
    ++gCounts.allocations;
    gCounts.allocatedBytes += long(size);
    return p::kSystem.memAlloc(size);
}
int countedWait(p::Socket s, bool forWrite, unsigned int seconds) {
    ++gCounts.waits;
    return p::kSystem.socketWait(s, forWrite, seconds);
}
long countedSend(p::Socket s, const void *data, size_t length) {
    ++gCounts.sends;
    return p::kSystem.socketSend(s, data, length);
}
long countedRecv(p::Socket s, void *buffer, size_t length) {
    ++gCounts.receives;
    return p::kSystem.socketRecv(s, buffer, length);
}
int countedSemWait(void *semaphore) {
    ++gCounts.semaphoreOps;
    return p::kSystem.semaphoreWait(semaphore);
}
int countedSemRelease(void *semaphore) {
    ++gCounts.semaphoreOps;
    return p::kSystem.semaphoreRelease(semaphore);
}
void countedUuid(unsigned char uuid[16]) {
    ++gCounts.uuids;
    p::kSystem.uuidCreate(uuid);
}
int countedUtc(int64_t *seconds, unsigned int *milliseconds) {
    ++gCounts.clockReads;
    return p::kSystem.utcTime(seconds, milliseconds);
}
uint32_t countedTick() {
    ++gCounts.clockReads;
    return p::kSystem.tickCount();
}

void installCounters() {
    p::sys.memAlloc = countedAlloc;
    p::sys.socketWait = countedWait;
    p::sys.socketSend = countedSend;
    p::sys.socketRecv = countedRecv;
    p::sys.semaphoreWait = countedSemWait;
    p::sys.semaphoreRelease = countedSemRelease;
    p::sys.uuidCreate = countedUuid;
    p::sys.utcTime = countedUtc;
    p::sys.tickCount = countedTick;
}

void printPerCall(const char *what, int calls) {
    const double n = calls;
    printf("%-34s %8.2f %12.0f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f\n", what,
           gCounts.allocations / n, gCounts.allocatedBytes / n, gCounts.waits / n,
           gCounts.sends / n, gCounts.receives / n, gCounts.semaphoreOps / n,
           gCounts.uuids / n, gCounts.clockReads / n);
}

// Runs `operation` once and prints what it used, divided by `calls`.
template <typename Operation>
bool countCalls(const char *what, int calls, Operation operation) {
    gCounts = Counts{};
    if (!operation()) {
        fprintf(stderr, "%s failed\n", what);
        return false;
    }
    printPerCall(what, calls);
    return true;
}

// One backup chunk's heap blocks, its start call left out: the difference
// between a long and a short transfer, divided by the chunks between them.
bool printHeapBlocksPerChunk(TAV::MTL::TavMsAccess &access) {
    const int shortChunks = 8, longChunks = 72;
    gCounts = Counts{};
    if (!libraryBackup(access, size_t(shortChunks))) return false;
    const long shortBlocks = gCounts.allocations;
    gCounts = Counts{};
    if (!libraryBackup(access, size_t(longChunks))) return false;
    const double perChunk =
        double(gCounts.allocations - shortBlocks) / (longChunks - shortChunks);
    printf("%-34s %8.2f   target 1 (the chunk itself): %s\n",
           "heap blocks per backup chunk", perChunk, perChunk <= 1.0 ? "met" : "NOT met");
    return true;
}

int count(TAV::MTL::TavMsAccess &access, int n) {
    installCounters();
    libraryGetConfig(access);  // the first request of a process warms up
    printf("%-34s %8s %12s %8s %8s %8s %8s %8s %8s\n", "per call", "mallocs",
           "bytes", "waits", "sends", "recvs", "sem ops", "uuids", "clocks");
    static const std::vector<unsigned char> chunk(kChunkSize, 0x5A);
    // A transfer's start call is shared out over its chunks.
    const int chunks = 64;
    const bool ok =
        countCalls("getConfig", n,
                   [&] {
                       for (int i = 0; i < n; ++i) {
                           if (!libraryGetConfig(access)) return false;
                       }
                       return true;
                   }) &&
        countCalls("nextBackupGuestOS + freeData", chunks,
                   [&] { return libraryBackup(access, size_t(chunks)); }) &&
        countCalls("nextRestoreGuestOS", chunks, [&] {
            return libraryRestore(access, size_t(chunks), chunk.data());
        });
    printf("(transfer rows: one transfer of %d chunks of 1 MiB, its start call "
           "included, divided by %d)\n", chunks, chunks);
    printf("\n");
    return ok && printHeapBlocksPerChunk(access) ? 0 : 1;
}

// A system call strace shows and nothing else makes: a write to no file.
void marker(const char *text) {
    (void)syscall(SYS_write, -1, text, strlen(text));
}
int markedSemWait(void *semaphore) {
    marker("tavmtl-lock-in");
    const int result = p::kSystem.semaphoreWait(semaphore);
    marker("tavmtl-lock-out");
    return result;
}
int markedSemRelease(void *semaphore) {
    marker("tavmtl-lock-in");
    const int result = p::kSystem.semaphoreRelease(semaphore);
    marker("tavmtl-lock-out");
    return result;
}

int lockRequests(TAV::MTL::TavMsAccess &access, int n) {
    p::sys.semaphoreWait = markedSemWait;
    p::sys.semaphoreRelease = markedSemRelease;
    for (int i = 0; i < n; ++i) {
        if (!libraryGetConfig(access)) return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s count|exchanges|whatif|lock X Y B N\n", argv[0]);
        return 2;
    }
    const uint32_t x = uint32_t(strtoul(argv[2], nullptr, 10));
    const uint32_t y = uint32_t(strtoul(argv[3], nullptr, 10));
    const int n = atoi(argv[5]);
    TAV::MTL::TavMsAccess access(benchClientId());
    if (!libraryConnect(access, x, y)) {
        fprintf(stderr, "connect failed\n");
        return 1;
    }
    if (strcmp(argv[1], "count") == 0) return count(access, n);
    if (strcmp(argv[1], "lock") == 0) return lockRequests(access, n);
    if (strcmp(argv[1], "whatif") == 0) {
        const uint32_t b = uint32_t(strtoul(argv[4], nullptr, 10));
        return runWhatIfs(access, Sides{x, y, b}, n);
    }
    for (int i = 0; i < n; ++i) {
        if (!libraryGetConfig(access)) return 1;
    }
    return 0;
}
