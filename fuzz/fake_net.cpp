#include "fake_net.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "counting_seam.h"
#include "platform/platform.h"

namespace tavfuzz {

namespace p = tavms::platform;

namespace {

struct FakeSocket {
    bool open = false;
    bool connected = false;
    // Counted apart from open because a hold may outlast the close: socketClose drops the opener's
    // one, socketRelease the others.
    int holds = 0;
};

// Everything one input's run uses; reset by installFakeNet.
struct World {
    const uint8_t *fragments = nullptr;
    size_t fragmentCount = 0;
    size_t nextFragment = 0;
    const uint8_t *stream = nullptr;
    size_t streamSize = 0;
    size_t streamAt = 0;
    // The piece the last wait picked for the transfer that follows it.
    size_t piece = 0;
    bool pieceFails = false;
    bool pieceCloses = false;
    bool piecePicked = false;  // by a wait, and not yet moved

    std::vector<FakeSocket> sockets;  // handle n is sockets[n - 1]
    // 1 while free, 0 while held. Its address doubles as the semaphore handle.
    int semaphoreCount = 1;
    uint32_t clock = 0;
    unsigned char uuidCounter = 0;
};

World world;

// Entries are never removed, so a closed handle still resolves and a second close is noticed
// instead of hitting a newer socket. The reference points into the vector: don't keep it across
// socketOpen, whose push_back may move the entries.
FakeSocket &socketOf(p::Socket s, const char *what) {
    require(s != 0 && s != p::kInvalidSocket && s <= world.sockets.size(), what);
    return world.sockets[size_t(s) - 1];
}

// Reuses the table from its start once it is used up, so a short table can drive a run of any
// length.
uint8_t nextFragment() {
    if (world.fragmentCount == 0) {
        return 0;
    }
    uint8_t b = world.fragments[world.nextFragment % world.fragmentCount];
    ++world.nextFragment;
    return b;
}

// Chooses the next piece; the wait result it implies.
int choosePiece() {
    // Cleared first so that a failure picked by one wait cannot leak into a later transfer.
    world.pieceFails = false;
    world.pieceCloses = false;
    if (world.fragmentCount == 0) {
        // No table means no cap: a transfer is limited only by its length and the bytes left.
        world.piece = SIZE_MAX;
        return p::kWaitReady;
    }
    const uint8_t b = nextFragment();
    world.piece = b;
    switch (b) {
    case kPieceError: world.pieceFails = true; break;
    case kPieceClosed: world.pieceCloses = true; break;
    case kWaitFails: return p::kWaitError;
    case kWaitNotInSet: return p::kWaitNotInSet;
    case kClockJump:
        // The clock starts 4096 ticks before the wrap, so the first jump crosses it: 0xFFFFF000 +
        // 10000 gives 5904.
        world.clock += 10000;
        world.piece = 1;
        break;
    default:
        // Byte 240 gives 4096 and byte 251 gives 12 * 4096 = 49152. Bytes 1 to 239 stay as they
        // are, as sizes in bytes.
        if (b >= kPieceBigFirst && b <= kPieceBigLast) {
            world.piece = size_t(b - kPieceBigFirst + 1) * 4096;
        }
        break;
    }
    return p::kWaitReady;
}

tavtest::Books &books() { return tavtest::countingSeam::books(); }

int netStartup(TAV::MTL::TavMsWsaData *) { return 0; }

// The counting seam above keeps the starts; an end without one fails.
int netCleanup() { return books().netStartsOpen() > 0 ? 0 : -1; }

p::Socket socketOpen() {
    world.sockets.push_back(FakeSocket());
    world.sockets.back().open = true;
    world.sockets.back().holds = 1;
    // The size after the push is the handle, so the first socket is 1 and 0 is never handed out.
    return p::Socket(world.sockets.size());
}

int socketConnect(p::Socket s, const sockaddr_in *address) {
    FakeSocket &f = socketOf(s, "connect on an unknown socket");
    require(f.open, "connect on a closed socket");
    require(address->sin_family == AF_INET, "connect to a non-IPv4 address");
    f.connected = true;
    return 0;
}

int socketClose(p::Socket s) {
    FakeSocket &f = socketOf(s, "close of an unknown socket");
    require(f.open, "socket closed twice");
    f.open = false;
    --f.holds;
    return 0;
}

p::Socket socketRetain(p::Socket s) {
    ++socketOf(s, "retain of an unknown socket").holds;
    return s;
}

void socketRelease(p::Socket s) {
    FakeSocket &f = socketOf(s, "release of an unknown socket");
    require(f.holds > 0, "socket released more often than held");
    --f.holds;
}

int socketSetNoDelay(p::Socket s) {
    require(socketOf(s, "option on an unknown socket").open, "option on a closed socket");
    return 0;
}

// The stream is exhausted and the piece neither fails nor closes.
bool nothingToReceive() {
    return world.streamAt == world.streamSize && !world.pieceFails && !world.pieceCloses;
}

int socketWait(p::Socket s, bool forWrite, unsigned int seconds) {
    FakeSocket &f = socketOf(s, "wait on an unknown socket");
    require(f.open && f.connected, "wait on a socket that is not connected");
    require(seconds > 0, "a wait of no time");
    const int ready = choosePiece();
    if (ready != p::kWaitReady) {
        return ready;
    }
    if (!forWrite && nothingToReceive()) {
        return p::kWaitTimeout;
    }
    world.piecePicked = true;
    return p::kWaitReady;
}

// A transfer the library tries before any wait, as a non-blocking socket
// allows, picks its own piece from the fragment table; where the table says
// the wait would fail, or a receive finds no byte, nothing moves at once.
long transferResult(size_t length, size_t available) {
    require(length > 0, "a transfer of no bytes");
    if (!world.piecePicked &&
        (choosePiece() != p::kWaitReady || (available == 0 && nothingToReceive()))) {
        return p::kWouldBlock;
    }
    world.piecePicked = false;
    if (world.pieceFails) {
        return -1;
    }
    if (world.pieceCloses) {
        return 0;
    }
    size_t n = length < world.piece ? length : world.piece;
    return long(n < available ? n : available);
}

long socketSend(p::Socket s, const void *data, size_t length) {
    FakeSocket &f = socketOf(s, "send on an unknown socket");
    require(f.open && f.connected, "send on a socket that is not connected");
    // Passing length as available leaves the piece as the only thing that can shorten a send.
    long n = transferResult(length, length);
    if (n > 0) {
        // Reading the ends of what is sent lets the sanitizers see a send
        // past the end of a buffer.
        volatile unsigned char sink = 0;
        const unsigned char *bytes = static_cast<const unsigned char *>(data);
        sink = sink ^ bytes[0];
        sink = sink ^ bytes[n - 1];
    }
    return n;
}

long socketRecv(p::Socket s, void *buffer, size_t length) {
    FakeSocket &f = socketOf(s, "receive on an unknown socket");
    require(f.open && f.connected, "receive on a socket that is not connected");
    long n = transferResult(length, world.streamSize - world.streamAt);
    // Skips the copy for a failure or a close; otherwise n fits both the caller's buffer and the
    // rest of the stream.
    if (n > 0) {
        memcpy(buffer, world.stream + world.streamAt, size_t(n));
        world.streamAt += size_t(n);
    }
    return n;
}

int socketLastError() { return 10054; }

int hostName(char *buffer, size_t length) {
    snprintf(buffer, length, "fuzzhost");
    return 0;
}

int hostAddress(const char *, uint32_t *address) {
    *address = 0x0100007F;
    return 0;
}

void *semaphoreOpen(const char *) { return &world.semaphoreCount; }

int semaphoreWait(void *semaphore) {
    require(semaphore == &world.semaphoreCount, "wait on a foreign semaphore");
    // One thread only: a wait on a taken semaphore would never return.
    require(world.semaphoreCount == 1, "request semaphore taken twice");
    world.semaphoreCount = 0;
    return 0;
}

int semaphoreRelease(void *semaphore) {
    require(semaphore == &world.semaphoreCount, "release of a foreign semaphore");
    require(world.semaphoreCount == 0, "request semaphore released while not held");
    world.semaphoreCount = 1;
    return 0;
}

void semaphoreClose(void *semaphore) {
    require(semaphore == &world.semaphoreCount, "close of a foreign semaphore");
}

// The routine is never run, so everything stays on one thread and the global state needs no lock.
p::Thread threadStart(p::ThreadRoutine, void *) { return nullptr; }
int threadWaitAny(p::Thread, p::Thread) { return -1; }
int threadWait(p::Thread) { return -1; }
void threadClose(p::Thread) {}

// Each reading moves time on by one tick, so a loop that polls the clock still reaches its
// deadline.
uint32_t tickCount() { return world.clock++; }

p::LocalTime localTime() { return p::LocalTime{2024, 1, 2, 3, 4, 5, 6}; }

int utcTime(int64_t *seconds, unsigned int *milliseconds) {
    *seconds = 1700000000;
    *milliseconds = 250;
    return 0;
}

void uuidCreate(unsigned char uuid[16]) {
    for (int i = 0; i < 16; ++i) {
        // Counter 0 gives 0, 17, 34 up to 255; counter 1 gives 1, 18 and so on, with the last byte
        // wrapping to 0. Identifiers repeat after 256 calls, and the same input gets the same ones
        // on replay.
        uuid[i] = static_cast<unsigned char>(world.uuidCounter + i * 17);
    }
    ++world.uuidCounter;
}

void eventReport(unsigned short type, unsigned short, unsigned long, const char *line) {
    require(type == 1 || type == 4, "event of an unknown type");
    const size_t n = strlen(line);
    // The length test comes first so that a shorter line is not indexed before its start.
    require(n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n',
            "report line without its line end");
}

// Reports never wait here, so there is no budget to begin.
void reportBudgetReset() {}

void traceOutput(const char *) {}

// A server may announce lists of up to 2 GiB; the fake heap runs out well
// before that, as a real one might, so those runs take the failure path
// instead of the fuzzer's memory limit.
constexpr size_t kHeapLimit = size_t(2) << 20;

// The limit applies to a single request, not to the sum of live blocks. A size of 0 becomes 1
// because malloc(0) may return null, which here must mean failure only.
void *memAlloc(size_t size) { return size > kHeapLimit ? nullptr : malloc(size == 0 ? 1 : size); }

void memFree(void *block) { free(block); }

} // namespace

// Unlike assert, this stays active in builds that define NDEBUG.
void require(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "fake network: %s\n", what);
        abort();
    }
}

void installFakeNet(const uint8_t *fragments, size_t fragmentCount,
                    const uint8_t *stream, size_t streamSize, bool traces) {
    // Blocks left by an earlier input were reported there; start afresh.
    world = World();
    world.fragments = fragments;
    world.fragmentCount = fragmentCount;
    world.stream = stream;
    world.streamSize = streamSize;
    // Near the wrap of the 32-bit tick count, which must do no harm.
    world.clock = 0xFFFFF000u;

    p::Syscalls &s = p::sys;
    s.netStartup = netStartup;
    s.netCleanup = netCleanup;
    s.socketOpen = socketOpen;
    s.socketConnect = socketConnect;
    s.socketClose = socketClose;
    s.socketRetain = socketRetain;
    s.socketRelease = socketRelease;
    s.socketSetNoDelay = socketSetNoDelay;
    s.socketWait = socketWait;
    s.socketSend = socketSend;
    s.socketRecv = socketRecv;
    s.socketLastError = socketLastError;
    s.hostName = hostName;
    s.hostAddress = hostAddress;
    s.semaphoreOpen = semaphoreOpen;
    s.semaphoreWait = semaphoreWait;
    s.semaphoreRelease = semaphoreRelease;
    s.semaphoreClose = semaphoreClose;
    s.threadStart = threadStart;
    s.threadWaitAny = threadWaitAny;
    s.threadWait = threadWait;
    s.threadClose = threadClose;
    s.tickCount = tickCount;
    s.localTime = localTime;
    s.utcTime = utcTime;
    s.uuidCreate = uuidCreate;
    s.eventReport = eventReport;
    s.reportBudgetReset = reportBudgetReset;
    s.traceOutput = traceOutput;
    s.memAlloc = memAlloc;
    s.memFree = memFree;
    p::traceEnabled = traces;
    tavtest::countingSeam::install();
}

void requireIdle() {
    require(books().semaphoreHeld() == 0, "a call returned holding the request semaphore");
    require(books().foreignFrees == 0, "free of a block the library did not allocate");
}

void requireReleased() {
    requireIdle();
    require(books().socketsOpen() == 0, "a socket left open");
    // Checked besides the open sockets because a retained socket can be closed and still be held.
    require(books().socketHolds() == 0, "a socket hold never released");
    require(books().netStartsOpen() == 0, "a socket library start never ended");
    require(books().semaphoresOpen() == 0, "the semaphore handle never closed");
    require(books().liveBlocks() == 0, "a heap block of the library never freed");
}

// Asks the seam's books, since memAlloc keeps no record of its blocks.
bool ownsBlock(const void *block, size_t size) { return books().ownsBlock(block, size); }

} // namespace tavfuzz
