// The figures that are not a loop of one operation: memory during a long
// backup and the aggregate request rate of several threads or processes.
// Each runs in fresh child processes where the process itself is measured.
#ifndef TAVMTL_BENCH_FIGURES_H
#define TAVMTL_BENCH_FIGURES_H

#include <string>

#include "server.h"

namespace tavbench {

struct MemoryFigure {
    double beforeMiB = 0;  // resident set before the backup
    double peakMiB = 0;    // peak resident set during it
};

// A child process connects, then backs up `chunks` chunks of 1 MiB.
bool measureMemory(const std::string &self, const Sides &sides, int chunks,
                   MemoryFigure &figure);

// getConfig requests per second over `seconds`: `threads` threads on one
// connected object of this process.
double threadsRate(const Sides &sides, int threads, double seconds);
// The same with one object in each of `processes` child processes.
double processesRate(const std::string &self, const Sides &sides,
                     int processes, double seconds);

// The child sides of the figures above; each returns the process's exit
// status and prints its result on standard output.
int memoryProbeMain(const Sides &sides, int chunks);
int rateWorkerMain(const Sides &sides, long long startNs, long long durationNs);

} // namespace tavbench

#endif
