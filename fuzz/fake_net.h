// An in-memory network for the fuzz target, installed through the platform
// table: every socket reads from one preloaded server stream, cut into
// pieces whose sizes a fragment table chooses. A wait is ready while bytes
// remain and times out at once when the stream is exhausted, so no real
// deadline slows a run down.
//
// The tests' counting seam, installed over the fake, keeps the books on
// what the library holds: open sockets, socket library starts, the request
// semaphore and heap blocks. A run checks them after every call, and a
// broken rule aborts the process, which the fuzzer and the corpus replay
// both report as a crash.
#ifndef TAVMS_FUZZ_FAKE_NET_H
#define TAVMS_FUZZ_FAKE_NET_H

#include <stddef.h>
#include <stdint.h>

namespace tavfuzz {

// Fragment table bytes that are not plain piece sizes.
enum Fragment : uint8_t {
    kPieceError = 0,       // the transfer call fails (-1)
    kPieceBigFirst = 240,  // 240..251: (b - 239) * 4096 bytes
    kPieceBigLast = 251,
    kWaitFails = 252,      // the readiness wait fails
    kWaitNotInSet = 253,   // the wait returns without the socket ready
    kClockJump = 254,      // ten seconds pass, then a piece of one byte
    kPieceClosed = 255,    // the transfer call returns 0
};

// Installs the fake into the platform table for one input, with traces
// formatted or not. The caller restores the table afterwards.
void installFakeNet(const uint8_t *fragments, size_t fragmentCount,
                    const uint8_t *stream, size_t streamSize, bool traces);

// Aborts with `what` when `ok` is false.
void require(bool ok, const char *what);

// Checks that nothing is held between calls: the request semaphore is free.
void requireIdle();
// Checks that the object has given everything back: no socket open, every
// start of the socket library ended, no heap block of the library's left.
void requireReleased();
// Whether `block` is a live heap block of at least `size` bytes handed out
// by the library's allocator.
bool ownsBlock(const void *block, size_t size);

} // namespace tavfuzz

#endif
