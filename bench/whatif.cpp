#include "whatif.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>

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

// A semaphore that costs no system call while nobody waits, as a robust
// process-shared mutex in a shared mapping would (this one is shared by the
// threads of this process only, which is all the measurement needs).
pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
int lockWait(void *) { return pthread_mutex_lock(&gLock) == 0 ? 0 : -1; }
int lockRelease(void *) { return pthread_mutex_unlock(&gLock) == 0 ? 0 : -1; }

// Request ids cut from a pool of random bytes refilled 256 ids at a time.
void pooledUuid(unsigned char uuid[16]) {
    static thread_local unsigned char pool[4096];
    static thread_local size_t used = sizeof pool;
    if (used == sizeof pool) {
        if (getrandom(pool, sizeof pool, 0) != ssize_t(sizeof pool)) {
            p::kSystem.uuidCreate(uuid);
            return;
        }
        used = 0;
    }
    memcpy(uuid, pool + used, 16);
    used += 16;
    uuid[7] = static_cast<unsigned char>((uuid[7] & 0x0F) | 0x40);
    uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);
}

// Transfers that try first and wait only when the socket is not ready: the
// wait reports ready at once and remembers its limit, and the transfer waits
// that long only after a try that would have blocked. The POSIX backend's
// socket handle points at a record whose first member is the descriptor.
thread_local unsigned int gWaitSeconds = 0;
int descriptorOf(p::Socket s) { return *reinterpret_cast<int *>(s); }
int deferredWait(p::Socket, bool, unsigned int seconds) {
    gWaitSeconds = seconds;
    return p::kWaitReady;
}
template <typename Move>
long tryThenWait(p::Socket s, short events, Move move) {
    for (;;) {
        ssize_t n = move(MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            if (n < 0 && errno == EINTR) continue;
            return long(n);
        }
        pollfd fd = {descriptorOf(s), events, 0};
        if (poll(&fd, 1, int(gWaitSeconds * 1000)) <= 0) return -1;
    }
}
long trySend(p::Socket s, const void *data, size_t length) {
    return tryThenWait(s, POLLOUT, [&](int flags) {
        return ::send(descriptorOf(s), data, length, flags | MSG_NOSIGNAL);
    });
}
long tryRecv(p::Socket s, void *buffer, size_t length) {
    return tryThenWait(s, POLLIN, [&](int flags) {
        return ::recv(descriptorOf(s), buffer, length, flags);
    });
}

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
void useUuidPool() { p::sys.uuidCreate = pooledUuid; }
void useTryFirst() {
    p::sys.socketWait = deferredWait;
    p::sys.socketSend = trySend;
    p::sys.socketRecv = tryRecv;
}
void useNoLog() { p::sys.eventReport = noReport; }
void useCachedHost() {
    p::sys.hostName = cachedHostName;
    p::sys.hostAddress = cachedHostAddress;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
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
            for (int i = 0; i < count && ok; ++i) ok = variants[v].operation();
            auto end = std::chrono::steady_clock::now();
            p::sys = p::kSystem;
            us[v].push_back(ok ? std::chrono::duration<double, std::micro>(end - start)
                                         .count() / count
                               : 0);
        }
    }
    const double built = median(us[0]);
    printf("\n%-52s %10s %10s\n", title, "us/op", "vs built");
    for (size_t v = 0; v < variants.size(); ++v) {
        const double m = median(us[v]);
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
                  {"semaphore without a system call", useLock, getConfig},
                  {"request ids from a random pool", useUuidPool, getConfig},
                  {"transfers try first, wait when not ready", useTryFirst, getConfig},
                  {"all three", [] { useLock(); useUuidPool(); useTryFirst(); },
                   getConfig},
                  {"raw baseline", nothing, [&] { return raw.getConfig(); }}},
                 rounds, 4000);

    TAV::MTL::TavMsAccess other(benchClientId());
    auto connect = [&] {
        bool ok = libraryConnect(other, sides.x, sides.y);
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
