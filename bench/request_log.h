// The server's log of the getConfig requests it answers while the benchmark
// asks for it: when each request's header had arrived, when its response
// was sent, and on which connection. It lives in memory that the server
// shares with the benchmark's process (mapped before the server is forked),
// so the benchmark reads it straight after a measurement. From it comes how
// long the request lock lay unused whenever it passed from one process to
// another, which the scheduler's treatment of the requests themselves does
// not move.
#ifndef TAVMTL_BENCH_REQUEST_LOG_H
#define TAVMTL_BENCH_REQUEST_LOG_H

#include <stdint.h>

#include <atomic>

namespace tavbench {

// The monotonic clock of the log's times, in nanoseconds; the measurements
// whose windows the log is read over use it too.
int64_t monotonicNs();

class RequestLog {
public:
    // The run's log, mapped at the first call (before the server is forked);
    // nullptr when it cannot be mapped.
    static RequestLog *shared();

    // Empties the log and starts logging; stops logging.
    void begin();
    void end();
    bool logging() const { return on_.load(std::memory_order_relaxed); }
    void record(uint32_t connection, int64_t arrivedNs, int64_t sentNs);

    // The share of [fromNs, toNs) during which the lock lay unused at a
    // hand-over: from the response on one connection to the next request on
    // another. -1 when the log overflowed.
    double handOverShare(int64_t fromNs, int64_t toNs) const;

private:
    // An entry counts once its generation, written last, is the log's: a
    // slot still being written, or left from an earlier measurement, does
    // not.
    struct Entry {
        int64_t arrivedNs;
        int64_t sentNs;
        uint32_t connection;
        std::atomic<uint32_t> generation;
    };
    struct Request {
        int64_t arrivedNs, sentNs;
        uint32_t connection;
    };
    static constexpr uint32_t kCapacity = 1u << 18;

    std::atomic<bool> on_;
    std::atomic<uint32_t> generation_;
    std::atomic<uint32_t> next_;
    Entry entries_[kCapacity];
};

} // namespace tavbench

#endif
