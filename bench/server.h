// The one server behind every benchmark, for the library and for the raw
// baseline alike. It runs in a process of its own so that its threads and
// buffers never count in the client's time or memory.
#ifndef TAVMTL_BENCH_SERVER_H
#define TAVMTL_BENCH_SERVER_H

#include <stdint.h>
#include <sys/types.h>

namespace tavbench {

// Loopback addresses (host order) of one benchmark run.
struct Sides {
    uint32_t x;          // X side, up
    uint32_t y;          // Y side, up
    uint32_t blackhole;  // an X side whose SYNs are dropped
};

// Addresses in 127.214.0.0/16 of this process's own.
Sides sidesForThisRun();

// Listens on the three addresses and serves until killed. Writes one byte
// to `readyFd` (when not -1) once every listener is up; returns only when
// a listener could not be set up.
int serve(const Sides &sides, int readyFd);

class ServerProcess {
public:
    // Forks the server; call before any thread is started.
    bool start(const Sides &sides);
    void stop();
    ~ServerProcess() { stop(); }

private:
    pid_t pid_ = -1;
};

} // namespace tavbench

#endif
