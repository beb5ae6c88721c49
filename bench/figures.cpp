#include "figures.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "library_client.h"

namespace tavbench {

namespace {

long long monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void sleepUntil(long long ns) {
    timespec ts = {time_t(ns / 1000000000LL), long(ns % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

// A field of /proc/self/status in KiB, or -1.
long statusKiB(const char *field) {
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long value = -1;
    const size_t length = strlen(field);
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, field, length) == 0 && line[length] == ':') {
            value = atol(line + length + 1);
            break;
        }
    }
    fclose(f);
    return value;
}

// Starts the peak resident set afresh, so that it shows only what follows.
void resetPeak() {
    FILE *f = fopen("/proc/self/clear_refs", "w");
    if (f != nullptr) {
        fputs("5", f);
        fclose(f);
    }
}

std::string addressArgs(const Sides &sides) {
    return std::to_string(sides.x) + " " + std::to_string(sides.y) + " " +
           std::to_string(sides.blackhole);
}

// Requests until `endNs`; the count done.
long long requestsUntil(TAV::MTL::TavMsAccess &access, long long endNs) {
    long long count = 0;
    while (monotonicNs() < endNs && libraryGetConfig(access)) ++count;
    return count;
}

} // namespace

int memoryProbeMain(const Sides &sides, int chunks) {
    TAV::MTL::TavMsAccess access(benchClientId());
    if (!libraryConnect(access, sides.x, sides.y)) return 1;
    const long before = statusKiB("VmRSS");
    resetPeak();
    if (!libraryBackup(access, size_t(chunks))) return 1;
    const long peak = statusKiB("VmHWM");
    printf("%ld %ld\n", before, peak);
    return 0;
}

bool measureMemory(const std::string &self, const Sides &sides, int chunks,
                   MemoryFigure &figure) {
    const std::string command =
        self + " --memory-probe " + addressArgs(sides) + " " + std::to_string(chunks);
    FILE *child = popen(command.c_str(), "r");
    if (child == nullptr) return false;
    long before = -1, peak = -1;
    const bool read = fscanf(child, "%ld %ld", &before, &peak) == 2;
    const bool ok = pclose(child) == 0 && read && before > 0 && peak > 0;
    figure.beforeMiB = before / 1024.0;
    figure.peakMiB = peak / 1024.0;
    return ok;
}

double threadsRate(const Sides &sides, int threads, double seconds) {
    TAV::MTL::TavMsAccess access(benchClientId());
    if (!libraryConnect(access, sides.x, sides.y)) return 0;
    const long long start = monotonicNs() + 20000000LL;
    const long long end = start + (long long)(seconds * 1e9);
    std::atomic<long long> total{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            sleepUntil(start);
            total += requestsUntil(access, end);
        });
    }
    for (auto &t : pool) t.join();
    return double(total) / (double(monotonicNs() - start) / 1e9);
}

int rateWorkerMain(const Sides &sides, long long startNs, long long durationNs) {
    TAV::MTL::TavMsAccess access(benchClientId());
    if (!libraryConnect(access, sides.x, sides.y)) return 1;
    sleepUntil(startNs);
    const long long count = requestsUntil(access, startNs + durationNs);
    printf("%lld %lld\n", count, monotonicNs() - startNs);
    return 0;
}

double processesRate(const std::string &self, const Sides &sides,
                     int processes, double seconds) {
    // Far enough ahead for every child to be started and connected.
    const long long start = monotonicNs() + 400000000LL;
    const long long duration = (long long)(seconds * 1e9);
    std::vector<FILE *> children;
    for (int p = 0; p < processes; ++p) {
        const std::string command = self + " --rate-worker " + addressArgs(sides) +
                                    " " + std::to_string(start) + " " +
                                    std::to_string(duration);
        FILE *child = popen(command.c_str(), "r");
        if (child != nullptr) children.push_back(child);
    }
    long long total = 0, longest = 0;
    bool ok = int(children.size()) == processes;
    for (FILE *child : children) {
        long long count = 0, elapsed = 0;
        ok = fscanf(child, "%lld %lld", &count, &elapsed) == 2 && ok;
        ok = pclose(child) == 0 && ok;
        total += count;
        longest = std::max(longest, elapsed);
    }
    return ok && longest > 0 ? double(total) / (double(longest) / 1e9) : 0;
}

} // namespace tavbench
