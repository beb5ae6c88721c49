/*
 * Times two library operations, a config read and a connect with disconnect, under several setups
 * of the global platform table, and prints each cost beside the unmodified library's. A variant
 * pairs an install step, which overwrites table entries, with an operation to repeat; the timing
 * loop restores the table around every variant, so replacements never add up. The first variant of
 * each table is the baseline for its ratios.
 */
#include "whatif.h"

#include <pthread.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "library_client.h"
#include "platform/platform.h"
#include "raw_client.h"

namespace tavbench {

namespace {

namespace p = tavms::platform;

// --- Stand-ins ---------------------------------------------------------

// A request lock of this process alone: a mutex, with no lock file, no
// shared word and no check of the file's name; what is left of the lock's
// cost when the library's is compared with it is the cross-process part.
pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
// pthread calls return an error number, so any nonzero result is mapped to -1.
int lockWait(void *) { return pthread_mutex_lock(&gLock) == 0 ? 0 : -1; }
int lockRelease(void *) { return pthread_mutex_unlock(&gLock) == 0 ? 0 : -1; }

void noReport(unsigned short, unsigned short, unsigned long, const char *) {}

// The local host's address, looked up once per process.
int cachedHostName(char *buffer, size_t length) {
    static char name[256];
    static int rc = p::kSystem.hostName(name, sizeof name);
    snprintf(buffer, length, "%s", name);
    return rc;
}
int cachedHostAddress(const char *name, uint32_t *address) {
    static uint32_t cached = 0;
    // The first name passed decides the address; later calls get it whatever name they pass.
    static int rc = p::kSystem.hostAddress(name, &cached);
    *address = cached;
    return rc;
}

// --- Variants ----------------------------------------------------------

struct Variant {
    const char *name;
    std::function<void()> install;  // applied to a table reset to kSystem
    std::function<bool()> operation;
};

void useLock() {
    p::sys.semaphoreWait = lockWait;
    p::sys.semaphoreRelease = lockRelease;
}
void useNoLog() { p::sys.eventReport = noReport; }
void useCachedHost() {
    p::sys.hostName = cachedHostName;
    p::sys.hostAddress = cachedHostAddress;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // With an even count this takes the upper middle value: {1, 2, 3, 4} gives index 2, so 3.
    return v.empty() ? 0 : v[v.size() / 2];
}

// Microseconds per operation: median over `rounds` rounds of `count`
// operations, the variants taking turns within each round.
void timeVariants(const char *title, const std::vector<Variant> &variants,
                  int rounds, int count) {
    std::vector<std::vector<double>> us(variants.size());
    for (int r = 0; r < rounds; ++r) {
        for (size_t v = 0; v < variants.size(); ++v) {
            p::sys = p::kSystem;
            variants[v].install();
            auto start = std::chrono::steady_clock::now();
            bool ok = true;
            // The first failure ends the loop, and the round then counts as 0 instead of a time.
            for (int i = 0; i < count && ok; ++i) ok = variants[v].operation();
            auto end = std::chrono::steady_clock::now();
            p::sys = p::kSystem;
            // For example, 200 operations in 50,000 microseconds give 250.
            us[v].push_back(ok ? std::chrono::duration<double, std::micro>(end - start)
                                         .count() / count
                               : 0);
        }
    }
    // Needs at least one variant, with the unmodified library first.
    const double built = median(us[0]);
    printf("\n%-52s %10s %10s\n", title, "us/op", "vs built");
    for (size_t v = 0; v < variants.size(); ++v) {
        const double m = median(us[v]);
        // A baseline of 0 prints the ratio as 0 instead of dividing by it.
        printf("%-52s %10.1f %10.3f\n", variants[v].name, m, built > 0 ? m / built : 0);
    }
}

} // namespace

int runWhatIfs(TAV::MTL::TavMsAccess &access, const Sides &sides, int rounds) {
    RawClient raw;
    if (!raw.connectAndLogin(sides.x)) return 1;
    auto getConfig = [&] { return libraryGetConfig(access); };
    auto nothing = [] {};
    timeVariants("getConfig",
                 {{"as built", nothing, getConfig},
                  {"request lock of this process only", useLock, getConfig},
                  {"raw baseline", nothing, [&] { return raw.getConfig(); }}},
                 rounds, 4000);

    // A second client object, so the caller's connection stays up while this one connects and
    // disconnects.
    TAV::MTL::TavMsAccess other(benchClientId());
    auto connect = [&] {
        bool ok = libraryConnect(other, sides.x, sides.y);
        // Runs after a failed connect as well; the result returned is the connect's alone.
        libraryDisconnect(other);
        return ok;
    };
    timeVariants("connect + disconnect, both sides up",
                 {{"as built", nothing, connect},
                  {"no system log writes", useNoLog, connect},
                  {"host address looked up once", useCachedHost, connect},
                  {"both", [] { useNoLog(); useCachedHost(); }, connect},
                  {"raw connect + login + close", nothing,
                   [&] {
                       bool ok = raw.connectAndLogin(sides.x);
                       raw.close();
                       return ok;
                   }}},
                 rounds, 200);
    return 0;
}

} // namespace tavbench
