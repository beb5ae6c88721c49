// Benchmarks of libTavMtlComm against a raw-socket baseline doing the same
// work on the same server, side by side in one run, then a table of figures
// with their baselines and ratios.
//
//   tavmtl_bench [Google Benchmark flags] [--rounds=N] [--no-process-figures]
//
// Each figure is the median of N rounds (default 5).
//
// Child modes, used by the run itself and by scripts/bench.sh:
//   --serve                 run the server in the foreground, print its
//                           addresses (host-order numbers: X Y blackhole)
//   --memory-probe X Y B N  back up N chunks, print VmRSS before, VmHWM after
//   --rate-worker X Y B S D getConfig from monotonic time S for D ns
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "figures.h"
#include "library_client.h"
#include "protocol.h"
#include "raw_client.h"
#include "server.h"

using namespace tavbench;

namespace {

Sides gSides;
constexpr size_t kImageChunks = 256;  // a 256 MiB image
constexpr double kImageMiB = double(kImageChunks * kChunkSize) / (1 << 20);

TAV::MTL::TavMsAccess &sharedObject() {
    static TAV::MTL::TavMsAccess access(benchClientId());
    static bool connected = libraryConnect(access, gSides.x, gSides.y);
    (void)connected;
    return access;
}

RawClient &sharedRaw() {
    static RawClient raw;
    if (!raw.connected()) raw.connectAndLogin(gSides.x);
    return raw;
}

const unsigned char *uploadChunk() {
    static const std::vector<unsigned char> chunk(kChunkSize, 0x5A);
    return chunk.data();
}

template <typename Operation>
void repeat(benchmark::State &state, Operation operation) {
    for (auto _ : state) {
        if (!operation()) {
            state.SkipWithError("the operation failed");
            break;
        }
    }
}

// Times only the connect; the disconnect or close after it is not counted.
template <typename Connect, typename Close>
void repeatConnect(benchmark::State &state, Connect connect, Close close) {
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const bool ok = connect();
        auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        close();
        if (!ok) {
            state.SkipWithError("connect failed");
            break;
        }
    }
}

void getConfigLibrary(benchmark::State &state) {
    repeat(state, [] { return libraryGetConfig(sharedObject()); });
    state.SetItemsProcessed(state.iterations());
}
void getConfigRaw(benchmark::State &state) {
    repeat(state, [] { return sharedRaw().getConfig(); });
    state.SetItemsProcessed(state.iterations());
}
void backupLibrary(benchmark::State &state) {
    repeat(state, [] { return libraryBackup(sharedObject(), kImageChunks); });
    state.SetBytesProcessed(state.iterations() * int64_t(kImageChunks * kChunkSize));
}
void backupRaw(benchmark::State &state) {
    repeat(state, [] { return sharedRaw().backupImage(kImageChunks); });
    state.SetBytesProcessed(state.iterations() * int64_t(kImageChunks * kChunkSize));
}
void restoreLibrary(benchmark::State &state) {
    repeat(state, [] {
        return libraryRestore(sharedObject(), kImageChunks, uploadChunk());
    });
    state.SetBytesProcessed(state.iterations() * int64_t(kImageChunks * kChunkSize));
}
void restoreRaw(benchmark::State &state) {
    repeat(state, [] { return sharedRaw().restoreImage(kImageChunks, uploadChunk()); });
    state.SetBytesProcessed(state.iterations() * int64_t(kImageChunks * kChunkSize));
}
void connectLibrary(benchmark::State &state) {
    TAV::MTL::TavMsAccess access(benchClientId());
    repeatConnect(state, [&] { return libraryConnect(access, gSides.x, gSides.y); },
                  [&] { libraryDisconnect(access); });
}
void connectLibraryBlackholed(benchmark::State &state) {
    TAV::MTL::TavMsAccess access(benchClientId());
    repeatConnect(state,
                  [&] { return libraryConnect(access, gSides.blackhole, gSides.y); },
                  [&] { libraryDisconnect(access); });
}
void connectRaw(benchmark::State &state) {
    RawClient raw;
    repeatConnect(state, [&] { return raw.connectAndLogin(gSides.x); },
                  [&] { raw.close(); });
}
void connectRawBothSides(benchmark::State &state) {
    RawClient raw;
    repeatConnect(state, [&] { return raw.connectBothAndLogin(gSides.x, gSides.y); },
                  [&] { raw.close(); });
}

// Registers every benchmark once per round, so that a library figure and its
// baseline always run close together in time.
void registerBenchmarks(int rounds) {
    struct Entry {
        const char *name;
        void (*function)(benchmark::State &);
        double minTime;
        bool manualTime;
        benchmark::TimeUnit unit;
    };
    const Entry entries[] = {
        {"getConfig/library", getConfigLibrary, 0.5, false, benchmark::kMicrosecond},
        {"getConfig/raw", getConfigRaw, 0.5, false, benchmark::kMicrosecond},
        {"backup256MiB/library", backupLibrary, 0.5, false, benchmark::kMillisecond},
        {"backup256MiB/raw", backupRaw, 0.5, false, benchmark::kMillisecond},
        {"restore256MiB/library", restoreLibrary, 0.5, false, benchmark::kMillisecond},
        {"restore256MiB/raw", restoreRaw, 0.5, false, benchmark::kMillisecond},
        {"connect/library", connectLibrary, 0.3, true, benchmark::kMicrosecond},
        {"connect/library_x_blackholed", connectLibraryBlackholed, 0.3, true,
         benchmark::kMicrosecond},
        {"connect/raw_connect_login", connectRaw, 0.3, true, benchmark::kMicrosecond},
        {"connect/raw_both_sides_login", connectRawBothSides, 0.3, true,
         benchmark::kMicrosecond},
    };
    for (int round = 0; round < rounds; ++round) {
        for (const Entry &e : entries) {
            auto *b = benchmark::RegisterBenchmark(e.name, e.function)
                          ->MinTime(e.minTime)
                          ->Unit(e.unit);
            if (e.manualTime) {
                b->UseManualTime();
            } else {
                b->UseRealTime();
            }
        }
    }
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Keeps every run's time per iteration, in seconds, by benchmark name.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> seconds;

    // Colours only on a terminal: a reporter given to Google Benchmark does
    // not follow --benchmark_color.
    FigureReporter() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                seconds[r.run_name.function_name].push_back(
                    r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit));
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double medianSeconds(const std::string &name) const {
        auto it = seconds.find(name);
        return it == seconds.end() ? 0 : median(it->second);
    }
};

struct Figure {
    std::string name;
    std::string unit;
    double library;
    double baseline;
    double ratio;
    bool atLeast;  // the target is a lower bound of the ratio, else an upper
    double target;
};

void printFigures(const std::vector<Figure> &figures) {
    printf("\n%-46s %12s %12s %-7s %8s %9s %s\n", "Figure", "library", "baseline",
           "unit", "ratio", "target", "met");
    for (const Figure &f : figures) {
        const bool known = f.library > 0 && f.baseline > 0;
        const bool met = known && (f.atLeast ? f.ratio >= f.target : f.ratio <= f.target);
        printf("%-46s %12.2f %12.2f %-7s %8.3f %3s %5.2f %s\n", f.name.c_str(),
               f.library, f.baseline, f.unit.c_str(), f.ratio, f.atLeast ? ">=" : "<=",
               f.target, known ? (met ? "yes" : "NO") : "not measured");
    }
}

double ratioOf(double a, double b) { return b > 0 ? a / b : 0; }

void addTimedFigures(const FigureReporter &r, std::vector<Figure> &out) {
    auto rate = [&](const char *name) {
        double s = r.medianSeconds(name);
        return s > 0 ? 1 / s : 0;
    };
    auto mibPerSecond = [&](const char *name) {
        double s = r.medianSeconds(name);
        return s > 0 ? kImageMiB / s : 0;
    };
    auto ms = [&](const char *name) { return r.medianSeconds(name) * 1e3; };
    const double cfgLib = rate("getConfig/library"), cfgRaw = rate("getConfig/raw");
    out.push_back({"getConfig round trips", "1/s", cfgLib, cfgRaw,
                   ratioOf(cfgLib, cfgRaw), true, 0.85});
    const double bLib = mibPerSecond("backup256MiB/library");
    const double bRaw = mibPerSecond("backup256MiB/raw");
    out.push_back({"nextBackupGuestOS, 256 MiB in 1 MiB chunks", "MiB/s", bLib, bRaw,
                   ratioOf(bLib, bRaw), true, 0.85});
    const double rLib = mibPerSecond("restore256MiB/library");
    const double rRaw = mibPerSecond("restore256MiB/raw");
    out.push_back({"nextRestoreGuestOS, 256 MiB in 1 MiB chunks", "MiB/s", rLib, rRaw,
                   ratioOf(rLib, rRaw), true, 0.85});
    const double cLib = ms("connect/library"), cRaw = ms("connect/raw_connect_login");
    out.push_back({"connect, both sides up (vs TCP connect+login)", "ms", cLib, cRaw,
                   ratioOf(cLib, cRaw), false, 1.5});
    const double cBoth = ms("connect/raw_both_sides_login");
    out.push_back({"connect, both sides up (vs raw dual-side connect)", "ms", cLib,
                   cBoth, ratioOf(cLib, cBoth), false, 1.5});
    const double cDead = ms("connect/library_x_blackholed");
    out.push_back({"connect, X blackholed (vs both sides up)", "ms", cDead, cLib,
                   ratioOf(cDead, cLib), false, 1.5});
}

// Memory and contention, in rounds that alternate the measured case and its
// baseline; the ratio is the median of the rounds' ratios.
void addProcessFigures(const std::string &self, int rounds, std::vector<Figure> &out) {
    std::vector<double> before, peak, one, eight, oneProcess, fourProcesses;
    std::vector<double> threadRatio, processRatio;
    const double seconds = 0.4;
    for (int i = 0; i < rounds; ++i) {
        MemoryFigure m;
        if (measureMemory(self, gSides, 1024, m)) {
            before.push_back(m.beforeMiB);
            peak.push_back(m.peakMiB);
        }
        one.push_back(threadsRate(gSides, 1, seconds));
        eight.push_back(threadsRate(gSides, 8, seconds));
        threadRatio.push_back(ratioOf(eight.back(), one.back()));
        oneProcess.push_back(processesRate(self, gSides, 1, seconds));
        fourProcesses.push_back(processesRate(self, gSides, 4, seconds));
        processRatio.push_back(ratioOf(fourProcesses.back(), oneProcess.back()));
    }
    const double b = median(before), p = median(peak);
    out.push_back({"peak RSS during a 1 GiB backup (ratio: +MiB)", "MiB", p, b, p - b,
                   false, 8.0});
    out.push_back({"getConfig, 8 threads on one object (vs 1)", "1/s", median(eight),
                   median(one), median(threadRatio), true, 0.9});
    out.push_back({"getConfig, 4 objects in 4 processes (vs 1)", "1/s",
                   median(fourProcesses), median(oneProcess), median(processRatio), true,
                   0.8});
}

std::string selfPath() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "tavmtl_bench";
    path[n] = '\0';
    return path;
}

Sides sidesFromArgs(char **argv) {
    return Sides{uint32_t(strtoul(argv[0], nullptr, 10)),
                 uint32_t(strtoul(argv[1], nullptr, 10)),
                 uint32_t(strtoul(argv[2], nullptr, 10))};
}

// Runs a child mode when argv names one; -1 otherwise.
int childMode(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "--serve") == 0) {
        Sides sides = sidesForThisRun();
        printf("%u %u %u\n", sides.x, sides.y, sides.blackhole);
        fflush(stdout);
        return serve(sides, -1);
    }
    if (argc == 6 && strcmp(argv[1], "--memory-probe") == 0) {
        return memoryProbeMain(sidesFromArgs(argv + 2), atoi(argv[5]));
    }
    if (argc == 7 && strcmp(argv[1], "--rate-worker") == 0) {
        return rateWorkerMain(sidesFromArgs(argv + 2), atoll(argv[5]), atoll(argv[6]));
    }
    return -1;
}

// Takes --rounds=N and --no-process-figures out of the arguments; the rest
// go to Google Benchmark.
int takeOwnFlags(int &argc, char **argv, bool &processFigures) {
    int rounds = 5;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::max(1, atoi(argv[i] + 9));
        } else if (strcmp(argv[i], "--no-process-figures") == 0) {
            processFigures = false;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return rounds;
}

} // namespace

int main(int argc, char **argv) {
    const int child = childMode(argc, argv);
    if (child >= 0) return child;
    bool processFigures = true;
    const int rounds = takeOwnFlags(argc, argv, processFigures);
    gSides = sidesForThisRun();
    // The server is forked before any thread of this process exists.
    ServerProcess server;
    if (!server.start(gSides)) {
        fprintf(stderr, "tavmtl_bench: the benchmark server did not start\n");
        return 1;
    }
    printf("server: X %s, Y %s, blackholed X %s\n", dotted(gSides.x).c_str(),
           dotted(gSides.y).c_str(), dotted(gSides.blackhole).c_str());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    registerBenchmarks(rounds);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::vector<Figure> figures;
    addTimedFigures(reporter, figures);
    if (processFigures) addProcessFigures(selfPath(), rounds, figures);
    printFigures(figures);
    return 0;
}
