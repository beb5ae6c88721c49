/*
 * Puts two layers of wrappers over the platform call table p::sys. install() saves the table in
 * `below`, writes counting functions over it, keeps that state as `counted`, and then lays a
 * Failing wrapper over each service listed in kFailable. A call to such a service goes through
 * fails(), then through `counted`, then to the saved entry. The counters are atomics, while the
 * heap map and the list of waits are guarded by booksLock. A failure is armed with failNth() after
 * install(), since install() disarms.
 */
#include "counting_seam.h"

#include <string.h>

#include <map>
#include <mutex>

namespace tavtest {

namespace p = tavms::platform;
using S = p::Syscalls;

namespace {

Books theBooks;
std::mutex booksLock;
// Live blocks by start address, with the size that was asked for.
std::map<const void *, size_t> heap;
std::vector<AskedWait> asked;

// The table below the seam, and the counting layer that a failure wraps.
S below;
// A copy of the table taken between the two layers. Services without a counting function, such as
// socketConnect, are reached through it at their saved entry.
S counted;

// ---------------------------------------------------------------------------
// The counting layer.

void count(std::atomic<int> &counter, bool succeeded) {
    if (succeeded) {
        ++counter;
    }
}

int netStartup(TAV::MTL::TavMsWsaData *data) {
    int rc = below.netStartup(data);
    count(theBooks.netStarts, rc == 0);
    return rc;
}

int netCleanup() {
    int rc = below.netCleanup();
    count(theBooks.netEnds, rc == 0);
    return rc;
}

p::Socket socketOpen() {
    p::Socket s = below.socketOpen();
    count(theBooks.socketsOpened, s != p::kInvalidSocket);
    return s;
}

int socketClose(p::Socket s) {
    int rc = below.socketClose(s);
    // A failed close leaves socketsClosed alone, so socketsOpen() still counts that socket as
    // open.
    ++(rc == 0 ? theBooks.socketsClosed : theBooks.closeFailures);
    return rc;
}

p::Socket socketRetain(p::Socket s) {
    ++theBooks.socketRetains;
    return below.socketRetain(s);
}

void socketRelease(p::Socket s) {
    ++theBooks.socketReleases;
    below.socketRelease(s);
}

int socketWait(p::Socket s, bool forWrite, unsigned int seconds) {
    {
        // The lock is dropped before the wait below, which can block; holding it would stall
        // allocations and frees on other threads.
        std::lock_guard<std::mutex> guard(booksLock);
        asked.push_back(AskedWait{forWrite, seconds});
    }
    return below.socketWait(s, forWrite, seconds);
}

long socketRecv(p::Socket s, void *buffer, size_t length) {
    // Counted before the call, whatever it then returns.
    ++theBooks.receives;
    return below.socketRecv(s, buffer, length);
}

p::Thread threadStart(p::ThreadRoutine routine, void *argument) {
    p::Thread t = below.threadStart(routine, argument);
    count(theBooks.threadsStarted, t != nullptr);
    return t;
}

void threadClose(p::Thread t) {
    ++theBooks.threadsClosed;
    below.threadClose(t);
}

void *semaphoreOpen(const char *name) {
    void *semaphore = below.semaphoreOpen(name);
    count(theBooks.semaphoresOpened, semaphore != nullptr);
    return semaphore;
}

void semaphoreClose(void *semaphore) {
    ++theBooks.semaphoresClosed;
    below.semaphoreClose(semaphore);
}

int semaphoreWait(void *semaphore) {
    int rc = below.semaphoreWait(semaphore);
    count(theBooks.semaphoreTakes, rc == 0);
    return rc;
}

int semaphoreRelease(void *semaphore) {
    int rc = below.semaphoreRelease(semaphore);
    count(theBooks.semaphoreReleases, rc == 0);
    return rc;
}

void *memAlloc(size_t size) {
    void *block = below.memAlloc(size);
    if (block != nullptr) {
        std::lock_guard<std::mutex> guard(booksLock);
        heap[block] = size;
    }
    return block;
}

// A block allocated before the seam was installed is freed all the same.
void memFree(void *block) {
    if (block != nullptr) {
        // The entry goes before the block does. Freed first, the address could be handed to
        // another thread, and this erase would remove the new block's entry. erase() returns 0 for
        // an unknown address, which is what counts as a foreign free.
        std::lock_guard<std::mutex> guard(booksLock);
        count(theBooks.foreignFrees, heap.erase(block) == 0);
    }
    below.memFree(block);
}

void installCounting(S &t) {
    t.netStartup = netStartup;
    t.netCleanup = netCleanup;
    t.socketOpen = socketOpen;
    t.socketClose = socketClose;
    t.socketRetain = socketRetain;
    t.socketRelease = socketRelease;
    t.socketWait = socketWait;
    t.socketRecv = socketRecv;
    t.threadStart = threadStart;
    t.threadClose = threadClose;
    t.semaphoreOpen = semaphoreOpen;
    t.semaphoreClose = semaphoreClose;
    t.semaphoreWait = semaphoreWait;
    t.semaphoreRelease = semaphoreRelease;
    t.memAlloc = memAlloc;
    t.memFree = memFree;
}

// ---------------------------------------------------------------------------
// The failure layer, over the counting one.

std::atomic<bool> armed{false};
std::atomic<CallKind> armedKind{CallKind::kPlatform};
// Null lets a call of any service of the armed kind count. The pointer is kept, not the text, so
// the string must outlive the armed period.
std::atomic<const char *> onlyService{nullptr};
std::atomic<long> callsSoFar{0};
std::atomic<long> failAt{0};
std::atomic<const char *> failed{nullptr};

// Whether this call of `service` is the one to fail.
bool fails(CallKind kind, const char *service) {
    // Calls that do not match leave before the counter moves. With failNth(kPlatform, 2,
    // "socketSend"), a socketRecv is not counted, the first send makes 1 and passes, the second
    // makes 2 and fails, and the third makes 3 and passes. So a failure strikes once without being
    // disarmed.
    if (!armed.load() || kind != armedKind.load()) {
        return false;
    }
    const char *only = onlyService.load();
    if (only != nullptr && strcmp(only, service) != 0) {
        return false;
    }
    if (++callsSoFar != failAt.load()) {
        return false;
    }
    failed = service;
    return true;
}

// How a failing call behaves.
enum class Failure {
    kInstead,    // the call is not made; the failure value is returned
    kAfterward,  // the call is made for its side effects, then reported failed
    kLater,      // a clock reading: the failure value is added to it
};

template <auto Field, auto Failed, Failure How> struct Failing;

// Takes the member pointer's type apart so that call() has exactly the signature of the table
// entry. That entry is a plain function pointer with no room for context, so the name and kind are
// statics of each instantiation.
template <class R, class... A, R (*S::*Field)(A...), auto Failed, Failure How>
struct Failing<Field, Failed, How> {
    static inline const char *name = nullptr;
    static inline CallKind kind = CallKind::kPlatform;

    static R call(A... args) {
        // Asked once per call, because fails() advances the count.
        const bool fail = fails(kind, name);
        if (fail && How == Failure::kInstead) {
            return R(Failed);
        }
        // Calls that pass and calls failed afterwards both run the counting function, so a
        // netCleanup reported as failed still adds to netEnds if it really succeeded.
        const R result = (counted.*Field)(args...);
        if (!fail) {
            return result;
        }
        // Decided at compile time, since adding nullptr to a pointer result would not compile. A
        // tick count of 5000 is returned as 605000, and the next reading is back to normal.
        if constexpr (How == Failure::kLater) {
            return R(result + Failed);
        } else {
            return R(Failed);
        }
    }
};

struct FailableService {
    const char *name;
    CallKind kind;
    void (*install)(const FailableService &row);
};

template <auto Field, auto Failed, Failure How = Failure::kInstead>
constexpr FailableService failable(const char *name, CallKind kind = CallKind::kPlatform) {
    // The lambda captures nothing, so it converts to a plain function pointer, and rows made from
    // different template arguments fit in one array.
    return FailableService{name, kind, [](const FailableService &row) {
                               using F = Failing<Field, Failed, How>;
                               // Name and kind are set before the table points at call(), which
                               // hands the name to strcmp.
                               F::name = row.name;
                               F::kind = row.kind;
                               p::sys.*Field = &F::call;
                           }};
}

// The strings here are what failNth() matches and failedService() returns; a service without a row
// cannot be made to fail.
const FailableService kFailable[] = {
    failable<&S::memAlloc, nullptr>("memAlloc", CallKind::kHeap),
    failable<&S::netStartup, -1>("netStartup"),
    failable<&S::netCleanup, -1, Failure::kAfterward>("netCleanup"),
    failable<&S::socketOpen, p::kInvalidSocket>("socketOpen"),
    failable<&S::socketConnect, -1>("socketConnect"),
    failable<&S::socketClose, -1, Failure::kAfterward>("socketClose"),
    failable<&S::socketSetNoDelay, -1>("socketSetNoDelay"),
    failable<&S::socketWait, int(p::kWaitError)>("socketWait"),
    failable<&S::socketSend, -1L>("socketSend"),
    failable<&S::socketRecv, -1L>("socketRecv"),
    failable<&S::hostName, -1>("hostName"),
    failable<&S::hostAddress, -1>("hostAddress"),
    failable<&S::semaphoreWait, -1>("semaphoreWait"),
    failable<&S::semaphoreRelease, -1, Failure::kAfterward>("semaphoreRelease"),
    failable<&S::threadStart, nullptr>("threadStart"),
    failable<&S::threadWaitAny, -1>("threadWaitAny"),
    failable<&S::threadWait, -1>("threadWait"),
    failable<&S::tickCount, 600000u, Failure::kLater>("tickCount"),
    failable<&S::utcTime, -1>("utcTime"),
};

// Atomics cannot be copied, so Books is reset counter by counter, and a new counter has to be
// added to this list. A block still live here is forgotten, and its later free counts as foreign.
void emptyBooks() {
    std::lock_guard<std::mutex> guard(booksLock);
    heap.clear();
    asked.clear();
    for (std::atomic<int> *counter :
         {&theBooks.netStarts, &theBooks.netEnds, &theBooks.socketsOpened,
          &theBooks.socketsClosed, &theBooks.closeFailures, &theBooks.socketRetains,
          &theBooks.socketReleases, &theBooks.threadsStarted, &theBooks.threadsClosed,
          &theBooks.semaphoresOpened, &theBooks.semaphoresClosed,
          &theBooks.semaphoreTakes, &theBooks.semaphoreReleases, &theBooks.receives,
          &theBooks.foreignFrees}) {
        *counter = 0;
    }
}

} // namespace

size_t Books::liveBlocks() const {
    std::lock_guard<std::mutex> guard(booksLock);
    return heap.size();
}

// Matches start addresses, so a pointer into the middle of a block is not found. A 16-byte block
// passes for size 16 but not for 17.
bool Books::ownsBlock(const void *block, size_t size) const {
    std::lock_guard<std::mutex> guard(booksLock);
    auto at = heap.find(block);
    return at != heap.end() && at->second >= size;
}

std::vector<AskedWait> Books::waits() const {
    std::lock_guard<std::mutex> guard(booksLock);
    return asked;
}

namespace countingSeam {

void install() {
    stopFailing();
    emptyBooks();
    // memFree is counted and never failed, so it tells the seam is in.
    if (p::sys.memFree == memFree) {
        return;
    }
    // The order matters. `below` must be saved before the counting functions go in, and `counted`
    // before the failing ones, or the wrappers would end up calling themselves. The early return
    // above prevents the same on a second install.
    below = p::sys;
    installCounting(p::sys);
    counted = p::sys;
    for (const FailableService &row : kFailable) {
        row.install(row);
    }
}

Books &books() { return theBooks; }

void failNth(CallKind kind, long n, const char *service) {
    // Disarmed first and armed last, so that a call starting on another thread meanwhile passes
    // through instead of meeting half-changed settings.
    armed = false;
    armedKind = kind;
    onlyService = service;
    callsSoFar = 0;
    failAt = n;
    failed = nullptr;
    armed = true;
}

// Leaves `failed` as it is, so a test can disarm and still ask which service failed.
void stopFailing() { armed = false; }

const char *failedService() { return failed.load(); }

void forgetFailure() { failed = nullptr; }

} // namespace countingSeam

} // namespace tavtest
