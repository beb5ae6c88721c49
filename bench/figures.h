// The figures that are not a loop of one operation: memory during a long
// backup, measured in a fresh child process, and the aggregate request rate
// of several threads or processes, measured on threads and processes made
// once per run.
#ifndef TAVMTL_BENCH_FIGURES_H
#define TAVMTL_BENCH_FIGURES_H

#include <stdio.h>

#include <string>
#include <vector>

#include "server.h"

namespace tavbench {

struct MemoryFigure {
    double beforeMiB = 0;  // resident set before the backup
    double peakMiB = 0;    // peak resident set during it
};

// A child process connects, then backs up `chunks` chunks of 1 MiB.
bool measureMemory(const std::string &self, const Sides &sides, int chunks,
                   MemoryFigure &figure);

// getConfig requests per second of the threads of one connected object of
// this process. The threads and the connection are made once and used for
// every measurement, whatever the number of threads it runs, so that one
// thread and several compare on the same threads, connection and server
// thread: a thread or a connection made anew for each measurement lands
// where the scheduler puts it, and on a busy machine that alone moved one
// thread's rate by a factor of seven between measurements.
class ThreadRig {
public:
    ThreadRig(const Sides &sides, int threads);
    ~ThreadRig();
    bool ready() const { return ready_; }
    // The rate of the first `active` threads over `seconds`.
    double rate(int active, double seconds);

private:
    struct State;
    State *state_;
    bool ready_ = false;
};

// The same with one connected object in each of `processes` child
// processes, made once.
class ProcessRig {
public:
    ProcessRig(const std::string &self, const Sides &sides, int processes);
    ~ProcessRig();
    bool ready() const { return ready_; }
    // The aggregate rate of the first `active` processes over `seconds`;
    // with `handOverShare`, also the share of that time in which the request
    // lock lay unused as it passed between processes, as the server saw it
    // (0 when the server's log is not there).
    double rate(int active, double seconds, double *handOverShare = nullptr);

private:
    struct Child {
        int pid;
        FILE *commands;
        FILE *results;
    };
    std::vector<Child> children_;
    bool ready_ = false;
};

// The child sides of the figures above; each returns the process's exit
// status and prints its result on standard output.
int memoryProbeMain(const Sides &sides, int chunks);
// A child of ProcessRig: connects, prints "ready", then for each line
// "START_NS DURATION_NS" on standard input makes requests over that time
// and prints "COUNT ELAPSED_NS"; ends at the end of its input.
int rateWorkerMain(const Sides &sides);

} // namespace tavbench

#endif
