// Word, shared by the processes of one user, that the system logger was
// found stalled.
//
// A logger that has stopped reading makes the first record wait out its
// bound; the process that waited leaves the time in a small file of the
// user's lock folder, so that the user's other processes, which would each
// wait the bound again while holding the request lock, send their records
// only when the logger takes them at once. The file is a hint and nothing
// more: it is read with plain reads (never mapped), and anything it holds
// that is not a whole, checked record about the same logger from the last
// minute reads as "not stalled", which costs at worst one more wait.
#ifndef TAVMS_PLATFORM_POSIX_LOGGER_STALL_H
#define TAVMS_PLATFORM_POSIX_LOGGER_STALL_H

#include <stdint.h>

namespace tavms {
namespace platform {
namespace backend {

// Which logger socket a stall concerns: a logger started anew makes a new
// socket, with another inode or change time, and is not taken as stalled.
struct LoggerIdentity {
    uint64_t device;
    uint64_t inode;
    int64_t changedSeconds;
    int64_t changedNanoseconds;
};

// The identity of the socket at `path`; false when nothing is there.
bool identifyLogger(const char *path, LoggerIdentity &identity);
bool sameLogger(const LoggerIdentity &a, const LoggerIdentity &b);

// Milliseconds on the clock every process of the machine shares, counted
// from boot.
int64_t bootClockMs();

// How long word of a stall is trusted: a logger still stopped after it
// costs one more wait of the bound, which renews the word.
constexpr int64_t kStallTrustMs = 60000;

// Whether a stall found at `foundAt` is still trusted at `now`.
bool stallIsRecent(int64_t foundAt, int64_t now);

// When another process last found `logger` stalled, if that is recent; 0
// when no process has (or the word cannot be read or trusted).
int64_t sharedStallOf(const LoggerIdentity &logger);

// Leaves word that `logger` was found stalled at `foundAt`, or with
// `foundAt` 0 that it takes records again. Failures are ignored.
void shareStall(const LoggerIdentity &logger, int64_t foundAt);

} // namespace backend
} // namespace platform
} // namespace tavms

#endif
