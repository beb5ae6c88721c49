/*
 * Collects request times from the server's threads in shared memory and computes from them how
 * much of a time window passed between requests of different connections. A measurement calls
 * begin(), lets record() fill slots claimed by an atomic counter, calls end(), and then reads the
 * result with handOverShare(). The first call of shared() must come before the fork, or each
 * process would map a log of its own.
 */
#include "request_log.h"

#include <sys/mman.h>
#include <time.h>

#include <new>

#include <algorithm>
#include <vector>

namespace tavbench {

static_assert(std::atomic<bool>::is_always_lock_free &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "atomics shared between processes must be lock-free");

int64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

RequestLog *RequestLog::shared() {
    static RequestLog *log = [] {
        void *p = mmap(nullptr, sizeof(RequestLog), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        // Not logging and empty, in memory the mapping hands out zeroed.
        return p == MAP_FAILED ? nullptr : new (p) RequestLog();
    }();
    return log;
}

void RequestLog::begin() {
    // A new generation voids the old entries without clearing the array; the first is 1, so
    // untouched zeroed slots never match it.
    generation_.fetch_add(1, std::memory_order_relaxed);
    next_.store(0, std::memory_order_relaxed);
    on_.store(true, std::memory_order_release);
}

void RequestLog::end() { on_.store(false, std::memory_order_release); }

void RequestLog::record(uint32_t connection, int64_t arrivedNs, int64_t sentNs) {
    const uint32_t generation = generation_.load(std::memory_order_acquire);
    const uint32_t at = next_.fetch_add(1, std::memory_order_relaxed);
    // The counter keeps rising past the capacity, which is how handOverShare() learns of an
    // overflow.
    if (at >= kCapacity) return;
    Entry &e = entries_[at];
    e.arrivedNs = arrivedNs;
    e.sentNs = sentNs;
    e.connection = connection;
    e.generation.store(generation, std::memory_order_release);
}

double RequestLog::handOverShare(int64_t fromNs, int64_t toNs) const {
    const uint32_t count = next_.load(std::memory_order_acquire);
    // An empty or reversed window also gives -1, before it could become the divisor.
    if (count > kCapacity || toNs <= fromNs) return -1;
    const uint32_t generation = generation_.load(std::memory_order_relaxed);
    std::vector<Request> inWindow;
    for (uint32_t i = 0; i < count; ++i) {
        const Entry &e = entries_[i];
        if (e.generation.load(std::memory_order_acquire) == generation &&
            e.arrivedNs >= fromNs && e.sentNs <= toNs) {
            inWindow.push_back(Request{e.arrivedNs, e.sentNs, e.connection});
        }
    }
    // Slots are claimed after the response is sent, so their order need not be that of arrival.
    std::sort(inWindow.begin(), inWindow.end(),
              [](const Request &a, const Request &b) { return a.arrivedNs < b.arrivedNs; });
    int64_t unused = 0;
    for (size_t i = 1; i < inWindow.size(); ++i) {
        const Request &before = inWindow[i - 1], &after = inWindow[i];
        if (after.connection != before.connection && after.arrivedNs > before.sentNs) {
            // With a response sent at 300 and another connection's request arriving at 350, this
            // adds 50, a share of 0.05 in a window of 1000.
            unused += after.arrivedNs - before.sentNs;
        }
    }
    return double(unused) / double(toNs - fromNs);
}

} // namespace tavbench
