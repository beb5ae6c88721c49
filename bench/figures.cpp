#include "figures.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "library_client.h"
#include "request_log.h"

namespace tavbench {

namespace {

void sleepUntil(long long ns) {
    // The deadline is absolute, so a sleep cut short by a signal resumes without drifting later,
    // and a deadline already past returns at once.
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
        // The colon check rejects a longer field name that merely begins with the one asked for.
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
    // The clock is checked only between requests, so the last one may finish after the end time. A
    // failed request ends the loop early and is not counted.
    long long count = 0;
    while (monotonicNs() < endNs && libraryGetConfig(access)) ++count;
    return count;
}

} // namespace

int memoryProbeMain(const Sides &sides, int chunks) {
    TAV::MTL::TavMsAccess access(benchClientId());
    if (!libraryConnect(access, sides.x, sides.y)) return 1;
    // Read after the connect, so that the connection's own memory belongs to the starting level
    // and not to the backup's growth.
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
    // pclose comes first in the chain so that the child is reaped even when its output could not
    // be parsed.
    const bool ok = pclose(child) == 0 && read && before > 0 && peak > 0;
    figure.beforeMiB = before / 1024.0;
    figure.peakMiB = peak / 1024.0;
    return ok;
}

// The mutex guards the fields from generation down to stopping; the library object is used outside
// it, by several threads at once.
struct ThreadRig::State {
    TAV::MTL::TavMsAccess access{benchClientId()};
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::thread> threads;
    long long generation = 0;  // one more for each measurement
    int active = 0;
    long long endNs = 0;
    int running = 0;  // threads of this measurement not yet done
    long long total = 0;
    bool stopping = false;

    void work(int index) {
        long long seen = 0;
        for (;;) {
            long long endAt = 0;
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [&] {
                    // Comparing generations keeps a thread from running one measurement twice.
                    // With rate(1) only index 0 passes; the others stay asleep.
                    return stopping || (generation != seen && index < active);
                });
                if (stopping) return;
                seen = generation;
                endAt = endNs;
            }
            // Runs without the mutex, so the rig's own lock adds no contention to what is
            // measured.
            const long long count = requestsUntil(access, endAt);
            std::lock_guard<std::mutex> hold(lock);
            total += count;
            // Idle workers wait on the same condition variable as rate(), so waking just one
            // thread could miss the caller.
            if (--running == 0) changed.notify_all();
        }
    }
};

ThreadRig::ThreadRig(const Sides &sides, int threads) : state_(new State) {
    if (!libraryConnect(state_->access, sides.x, sides.y)) return;
    for (int t = 0; t < threads; ++t) {
        state_->threads.emplace_back([this, t] { state_->work(t); });
    }
    ready_ = true;
}

ThreadRig::~ThreadRig() {
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    for (std::thread &t : state_->threads) t.join();
    delete state_;
}

double ThreadRig::rate(int active, double seconds) {
    if (!ready_) return 0;
    State &s = *state_;
    const long long start = monotonicNs();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        // The number running must match the threads that will really take part, or the wait below
        // would never end.
        s.active = std::min(active, int(s.threads.size()));
        s.running = s.active;
        s.total = 0;
        s.endNs = start + (long long)(seconds * 1e9);
        ++s.generation;
    }
    s.changed.notify_all();
    std::unique_lock<std::mutex> hold(s.lock);
    s.changed.wait(hold, [&] { return s.running == 0; });
    // Divides by the time actually taken: 4100 requests in a 0.4 s window whose last one ends at
    // 0.41 s give 10000 per second.
    return double(s.total) / (double(monotonicNs() - start) / 1e9);
}

int rateWorkerMain(const Sides &sides) {
    TAV::MTL::TavMsAccess access(benchClientId());
    if (!libraryConnect(access, sides.x, sides.y)) return 1;
    // The parent waits for this line before it counts the worker as usable. The flush is needed
    // because stdout is a pipe here and would hold the text back.
    printf("ready\n");
    fflush(stdout);
    long long startNs = 0, durationNs = 0;
    while (scanf("%lld %lld", &startNs, &durationNs) == 2) {
        sleepUntil(startNs);
        const long long count = requestsUntil(access, startNs + durationNs);
        printf("%lld %lld\n", count, monotonicNs() - startNs);
        fflush(stdout);
    }
    return 0;
}

ProcessRig::ProcessRig(const std::string &self, const Sides &sides, int processes) {
    const std::string x = std::to_string(sides.x), y = std::to_string(sides.y),
                      b = std::to_string(sides.blackhole);
    const pid_t parent = getpid();
    for (int p = 0; p < processes; ++p) {
        int toChild[2], fromChild[2];
        // Without close-on-exec, later workers would inherit the write end of an earlier worker's
        // input, which would then never see end of file. dup2 leaves descriptors 0 and 1 open
        // across the exec.
        if (pipe2(toChild, O_CLOEXEC) != 0) return;
        if (pipe2(fromChild, O_CLOEXEC) != 0) {
            close(toChild[0]);
            close(toChild[1]);
            return;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            // A worker dies with the benchmark, however it ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died before prctl took effect, no death signal would come; the changed
            // parent id reveals it.
            if (getppid() != parent) _exit(1);
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            execl(self.c_str(), self.c_str(), "--rate-worker", x.c_str(), y.c_str(),
                  b.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        if (pid < 0) {
            close(toChild[1]);
            close(fromChild[0]);
            return;
        }
        children_.push_back(Child{pid, fdopen(toChild[1], "w"), fdopen(fromChild[0], "r")});
    }
    char word[16];
    // Waiting only after the last fork lets the workers connect in parallel.
    for (const Child &c : children_) {
        if (c.commands == nullptr || c.results == nullptr ||
            fscanf(c.results, "%15s", word) != 1 || strcmp(word, "ready") != 0) {
            return;
        }
    }
    ready_ = true;
}

ProcessRig::~ProcessRig() {
    for (const Child &c : children_) {
        // Closing the command pipe ends the worker's scanf loop, so this must precede waitpid.
        if (c.commands != nullptr) fclose(c.commands);
        if (c.results != nullptr) fclose(c.results);
        int status = 0;
        waitpid(c.pid, &status, 0);
    }
}

double ProcessRig::rate(int active, double seconds, double *handOverShare) {
    if (handOverShare != nullptr) *handOverShare = 0;
    if (!ready_) return 0;
    active = std::min(active, int(children_.size()));
    // Far enough ahead for every child to have read its command.
    const long long start = monotonicNs() + 50000000LL;
    const long long duration = (long long)(seconds * 1e9);
    RequestLog *log = handOverShare != nullptr ? RequestLog::shared() : nullptr;
    if (log != nullptr) log->begin();
    for (int p = 0; p < active; ++p) {
        fprintf(children_[size_t(p)].commands, "%lld %lld\n", start, duration);
        fflush(children_[size_t(p)].commands);
    }
    long long total = 0, longest = 0;
    bool ok = true;
    for (int p = 0; p < active; ++p) {
        long long count = 0, elapsed = 0;
        ok = fscanf(children_[size_t(p)].results, "%lld %lld", &count, &elapsed) == 2 && ok;
        total += count;
        longest = std::max(longest, elapsed);
    }
    if (log != nullptr) {
        log->end();
        if (ok && longest > 0) *handOverShare = log->handOverShare(start, start + longest);
    }
    return ok && longest > 0 ? double(total) / (double(longest) / 1e9) : 0;
}

} // namespace tavbench
