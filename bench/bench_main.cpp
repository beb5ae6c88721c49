// Benchmarks of libTavMtlComm against a raw-socket baseline doing the same
// work on the same server, side by side in one run, then a table of figures
// with their baselines and ratios.
//
//   tavmtl_bench [Google Benchmark flags] [--rounds=N] [--busy[=N]] [--quick]
//                [--no-process-figures] [--sides=X,Y,B]
//
// Each figure is measured in N rounds (default 5), the library and its
// baseline next to each other in every round, and shown as the median of
// the rounds with their minimum and maximum. --busy runs everything with a
// load of the run's own: one spinning process per usable CPU (or N). --quick
// is a smoke run with tiny sizes and times. --sides gives the server's three
// loopback addresses (X, Y, blackholed X) instead of ones from the process id.
//
// Child modes, used by the run itself and by scripts/bench.sh:
//   --serve                 run the server in the foreground, print its
//                           addresses (host-order numbers: X Y blackhole)
//                           once it listens on all three
//   --memory-probe X Y B N  back up N chunks, print VmRSS before, VmHWM after
//   --rate-worker X Y B     connect, then getConfig over each "S D" read from
//                           standard input (monotonic time S for D ns)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "load.h"
#include "library_client.h"
#include "protocol.h"
#include "raw_client.h"
#include "server.h"
#include "table.h"

using namespace tavbench;

namespace {

// How much work each figure does: the full run, or a smoke run (--quick)
// that only shows the benchmark works, its figures meaningless.
struct Sizes {
    size_t imageChunks;   // chunks of 1 MiB per backup or restore
    int memoryChunks;     // chunks of the memory figure's backup
    double rateSeconds;   // length of each contention measurement
    double minTimeScale;  // of every benchmark's minimum time
};
constexpr Sizes kFullSizes = {256, 1024, 0.4, 1.0};
constexpr Sizes kQuickSizes = {2, 4, 0.05, 0.02};

Sides gSides;
Sizes gSizes = kFullSizes;

int64_t imageBytes() { return int64_t(gSizes.imageChunks * kChunkSize); }
double imageMiB() { return double(imageBytes()) / (1 << 20); }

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
    repeat(state, [] { return libraryBackup(sharedObject(), gSizes.imageChunks); });
    state.SetBytesProcessed(state.iterations() * imageBytes());
}
void backupRaw(benchmark::State &state) {
    repeat(state, [] { return sharedRaw().backupImage(gSizes.imageChunks); });
    state.SetBytesProcessed(state.iterations() * imageBytes());
}
void restoreLibrary(benchmark::State &state) {
    repeat(state, [] {
        return libraryRestore(sharedObject(), gSizes.imageChunks, uploadChunk());
    });
    state.SetBytesProcessed(state.iterations() * imageBytes());
}
void restoreRaw(benchmark::State &state) {
    repeat(state, [] { return sharedRaw().restoreImage(gSizes.imageChunks, uploadChunk()); });
    state.SetBytesProcessed(state.iterations() * imageBytes());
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

struct Entry {
    const char *name;
    void (*function)(benchmark::State &);
    bool manualTime;
    benchmark::TimeUnit unit;
};

// The benchmarks whose figures compare with each other, run next to each
// other in every round.
struct Group {
    double minTime;  // seconds per run
    std::vector<Entry> members;
};

const std::vector<Group> &groups() {
    static const std::vector<Group> all = {
        {0.5,
         {{"getConfig/library", getConfigLibrary, false, benchmark::kMicrosecond},
          {"getConfig/raw", getConfigRaw, false, benchmark::kMicrosecond}}},
        {0.5,
         {{"backup/library", backupLibrary, false, benchmark::kMillisecond},
          {"backup/raw", backupRaw, false, benchmark::kMillisecond}}},
        {0.5,
         {{"restore/library", restoreLibrary, false, benchmark::kMillisecond},
          {"restore/raw", restoreRaw, false, benchmark::kMillisecond}}},
        {0.3,
         {{"connect/library", connectLibrary, true, benchmark::kMicrosecond},
          {"connect/raw_connect_login", connectRaw, true, benchmark::kMicrosecond},
          {"connect/raw_both_sides_login", connectRawBothSides, true,
           benchmark::kMicrosecond},
          {"connect/library_x_blackholed", connectLibraryBlackholed, true,
           benchmark::kMicrosecond}}},
    };
    return all;
}

// Registers each group's members round after round (library, baseline,
// library, baseline, ...), so that a burst of outside load in one round
// hits the library and its baseline alike and the round's ratio stays fair.
void registerBenchmarks(int rounds, double minTimeScale) {
    for (const Group &group : groups()) {
        for (int round = 0; round < rounds; ++round) {
            for (const Entry &e : group.members) {
                auto *b = benchmark::RegisterBenchmark(e.name, e.function)
                              ->MinTime(group.minTime * minTimeScale)
                              ->Unit(e.unit);
                if (e.manualTime) {
                    b->UseManualTime();
                } else {
                    b->UseRealTime();
                }
            }
        }
    }
}

// Keeps every run's time per iteration, in seconds, by benchmark name, in
// the order of the rounds; a failed run keeps its round as 0.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal: a reporter given to Google Benchmark does
    // not follow --benchmark_color.
    FigureReporter() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            seconds_[r.run_name.function_name].push_back(
                r.error_occurred ? 0
                                 : r.GetAdjustedRealTime() /
                                       benchmark::GetTimeUnitMultiplier(r.time_unit));
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // `perSecond(seconds)` of each round of the benchmark `name`.
    template <typename Convert>
    std::vector<double> rounds(const std::string &name, Convert perSecond) const {
        std::vector<double> values;
        auto it = seconds_.find(name);
        if (it == seconds_.end()) return values;
        for (double s : it->second) values.push_back(s > 0 ? perSecond(s) : 0);
        return values;
    }

private:
    std::map<std::string, std::vector<double>> seconds_;
};

void addTimedFigures(const FigureReporter &r, std::vector<Figure> &out) {
    auto rate = [&](const char *name) {
        return r.rounds(name, [](double s) { return 1 / s; });
    };
    auto mibPerSecond = [&](const char *name) {
        return r.rounds(name, [](double s) { return imageMiB() / s; });
    };
    auto ms = [&](const char *name) {
        return r.rounds(name, [](double s) { return s * 1e3; });
    };
    const std::string image = std::to_string(int(imageMiB())) + " MiB in 1 MiB chunks";
    out.push_back(ratioFigure("getConfig round trips", "1/s", rate("getConfig/library"),
                              rate("getConfig/raw"), true, 0.95));
    out.push_back(ratioFigure("nextBackupGuestOS, " + image, "MiB/s",
                              mibPerSecond("backup/library"), mibPerSecond("backup/raw"),
                              true, 0.95));
    out.push_back(ratioFigure("nextRestoreGuestOS, " + image, "MiB/s",
                              mibPerSecond("restore/library"),
                              mibPerSecond("restore/raw"), true, 0.95));
    out.push_back(ratioFigure("connect, both sides up (vs TCP connect+login)", "ms",
                              ms("connect/library"), ms("connect/raw_connect_login"),
                              false, 1.5));
    out.push_back(ratioFigure("connect, both sides up (vs raw dual-side connect)", "ms",
                              ms("connect/library"), ms("connect/raw_both_sides_login"),
                              false, 1.5));
    out.push_back(ratioFigure("connect, X blackholed (vs both sides up)", "ms",
                              ms("connect/library_x_blackholed"), ms("connect/library"),
                              false, 1.5));
}

// Memory and contention, in rounds that alternate the measured case and its
// baseline.
void addProcessFigures(const std::string &self, const Sizes &sizes, int rounds,
                       std::vector<Figure> &out) {
    std::vector<double> before, peak, growth, one, eight, oneProcess, fourProcesses,
        handOverPercent;
    ThreadRig threads(gSides, 8);
    ProcessRig processes(self, gSides, 4);
    if (!threads.ready() || !processes.ready()) {
        fprintf(stderr, "tavmtl_bench: the contention rigs did not connect\n");
    }
    for (int i = 0; i < rounds; ++i) {
        MemoryFigure m;
        const bool measured = measureMemory(self, gSides, sizes.memoryChunks, m);
        before.push_back(measured ? m.beforeMiB : 0);
        peak.push_back(measured ? m.peakMiB : 0);
        growth.push_back(measured ? m.peakMiB - m.beforeMiB : 0);
        one.push_back(threads.rate(1, sizes.rateSeconds));
        eight.push_back(threads.rate(8, sizes.rateSeconds));
        // The server logs the one process too, so that both pay its log.
        double handOverShare = 0;
        oneProcess.push_back(processes.rate(1, sizes.rateSeconds, &handOverShare));
        fourProcesses.push_back(processes.rate(4, sizes.rateSeconds, &handOverShare));
        handOverPercent.push_back(handOverShare > 0 ? 100 * handOverShare : 0);
    }
    const std::string backup = sizes.memoryChunks % 1024
                                   ? std::to_string(sizes.memoryChunks) + " MiB"
                                   : std::to_string(sizes.memoryChunks / 1024) + " GiB";
    out.push_back(Figure{"peak RSS during a " + backup + " backup (ratio: +MiB)", "MiB",
                         peak, before, growth, false, 8.0});
    out.push_back(ratioFigure("getConfig, 8 threads on one object (vs 1)", "1/s", eight,
                              one, true, 0.9));
    out.push_back(ratioFigure("getConfig, 4 objects in 4 processes (vs 1)", "1/s",
                              fourProcesses, oneProcess, true, 0.8));
    // The lock's own part in the figure above: the time it lay unused while
    // it passed from one process to another, from the server's log.
    out.push_back(Figure{"4 processes: lock unused at hand-overs (ratio: %)", "%",
                         handOverPercent, {}, handOverPercent, false, 5.0});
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

// The server in the foreground. Its addresses are printed once every
// listener is up, so whoever reads them can connect at once.
int serveAnnounced(const Sides &sides) {
    int ready[2];
    if (pipe(ready) != 0) {
        perror("tavmtl_bench --serve: pipe");
        return 1;
    }
    std::thread([sides, readEnd = ready[0]] {
        char byte = 0;
        if (::read(readEnd, &byte, 1) == 1) {
            printf("%u %u %u\n", sides.x, sides.y, sides.blackhole);
            fflush(stdout);
        }
    }).detach();
    return serve(sides, ready[1]);
}

// Runs a child mode when argv names one; -1 otherwise.
int childMode(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "--serve") == 0) {
        return serveAnnounced(sidesForThisRun());
    }
    if (argc == 6 && strcmp(argv[1], "--memory-probe") == 0) {
        return memoryProbeMain(sidesFromArgs(argv + 2), atoi(argv[5]));
    }
    if (argc == 5 && strcmp(argv[1], "--rate-worker") == 0) {
        return rateWorkerMain(sidesFromArgs(argv + 2));
    }
    return -1;
}

struct Options {
    int rounds = 5;
    bool processFigures = true;
    int loadProcesses = 0;  // 0: no load of the run's own
    bool sidesGiven = false;
    Sides sides{};
};

// Three dotted loopback addresses, "X,Y,B", in host order.
bool parseSides(const char *text, Sides &sides) {
    uint32_t *fields[] = {&sides.x, &sides.y, &sides.blackhole};
    std::string rest = text;
    for (uint32_t *field : fields) {
        const size_t comma = rest.find(',');
        const std::string one = rest.substr(0, comma);
        in_addr address;
        if (inet_pton(AF_INET, one.c_str(), &address) != 1) return false;
        *field = ntohl(address.s_addr);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        if (comma == std::string::npos && field != fields[2]) return false;
    }
    return rest.empty();
}

// Takes the benchmark's own flags out of the arguments; the rest go to
// Google Benchmark. False on a malformed flag.
bool takeOwnFlags(int &argc, char **argv, Options &options) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (strncmp(a, "--rounds=", 9) == 0) {
            options.rounds = std::max(1, atoi(a + 9));
        } else if (strcmp(a, "--no-process-figures") == 0) {
            options.processFigures = false;
        } else if (strcmp(a, "--busy") == 0) {
            options.loadProcesses = usableCpus();
        } else if (strncmp(a, "--busy=", 7) == 0) {
            options.loadProcesses = atoi(a + 7);
            if (options.loadProcesses < 1) return false;
        } else if (strcmp(a, "--quick") == 0) {
            gSizes = kQuickSizes;
        } else if (strncmp(a, "--sides=", 8) == 0) {
            if (!parseSides(a + 8, options.sides)) return false;
            options.sidesGiven = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return true;
}

std::string loadText(const BusyLoad &load, int processes) {
    if (processes == 0) {
        return "none of this run's own (idle mode; whatever else runs on the "
               "machine still counts)";
    }
    return load.description();
}

} // namespace

int main(int argc, char **argv) {
    const int child = childMode(argc, argv);
    if (child >= 0) return child;
    Options options;
    if (!takeOwnFlags(argc, argv, options)) {
        fprintf(stderr, "tavmtl_bench: usage: tavmtl_bench [--rounds=N] [--busy[=N]] "
                        "[--quick] [--no-process-figures] [--sides=X,Y,B] "
                        "[Google Benchmark flags]\n");
        return 2;
    }
    gSides = options.sidesGiven ? options.sides : sidesForThisRun();
    // The server and the load are forked before any thread of this process
    // exists; both die with this process, however it ends.
    ServerProcess server;
    if (!server.start(gSides)) {
        fprintf(stderr, "tavmtl_bench: the benchmark server did not start\n");
        return 1;
    }
    BusyLoad load;
    if (!load.start(options.loadProcesses)) {
        fprintf(stderr, "tavmtl_bench: the load did not start\n");
        return 1;
    }
    printf("server: X %s, Y %s, blackholed X %s\n", dotted(gSides.x).c_str(),
           dotted(gSides.y).c_str(), dotted(gSides.blackhole).c_str());
    const std::string loadDescription = loadText(load, options.loadProcesses);
    printf("load: %s\n", loadDescription.c_str());
    fflush(stdout);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Connected before the first round, so that no round's time holds a connect.
    sharedObject();
    sharedRaw();
    registerBenchmarks(options.rounds, gSizes.minTimeScale);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::vector<Figure> figures;
    addTimedFigures(reporter, figures);
    if (options.processFigures) {
        addProcessFigures(selfPath(), gSizes, options.rounds, figures);
    }
    load.stop();
    printf("\n%s, %d rounds\n", options.loadProcesses ? "Busy run" : "Idle run",
           options.rounds);
    printf("load: %s\n", loadDescription.c_str());
    printFigures(figures);
    return 0;
}
