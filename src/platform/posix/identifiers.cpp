// Request ids of the POSIX backend: version 4 UUIDs cut from a pool of
// random bytes.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "platform/backend.h"
#include "platform/posix/descriptors.h"

namespace tavms {
namespace platform {
namespace backend {

namespace {

bool readRandom(unsigned char *out, size_t length) {
    size_t got = 0;
    while (got < length) {
        ssize_t n = getrandom(out + got, length - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

void readDeviceRandom(unsigned char *out, size_t length) {
    const int fd = keepAboveStandardStreams(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    ssize_t n = fd >= 0 ? read(fd, out, length) : -1;
    (void)n;
    if (fd >= 0) {
        close(fd);
    }
}

// Request ids are cut from a pool of random bytes that one getrandom fills
// for 256 ids, each byte handed out once and wiped as it goes. A forked
// child starts with an empty pool, or it would send its parent's next ids.
constexpr size_t kUuidSize = 16;
constexpr size_t kIdsPerPoolFill = 256;
unsigned char uuidPool[kIdsPerPoolFill * kUuidSize];
size_t uuidPoolUsed = sizeof uuidPool;  // empty
pthread_mutex_t uuidPoolLock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t uuidPoolForkOnce = PTHREAD_ONCE_INIT;

void lockUuidPool() { pthread_mutex_lock(&uuidPoolLock); }
void unlockUuidPool() { pthread_mutex_unlock(&uuidPoolLock); }

void emptyUuidPoolInChild() {
    memset(uuidPool, 0, sizeof uuidPool);
    uuidPoolUsed = sizeof uuidPool;
    pthread_mutex_unlock(&uuidPoolLock);
}

void installUuidPoolForkHandlers() {
    pthread_atfork(lockUuidPool, unlockUuidPool, emptyUuidPoolInChild);
}

// The next id's bytes from the pool, refilled when empty; false when the
// pool cannot be filled.
bool takeFromUuidPool(unsigned char uuid[16]) {
    pthread_once(&uuidPoolForkOnce, installUuidPoolForkHandlers);
    lockUuidPool();
    if (uuidPoolUsed == sizeof uuidPool && readRandom(uuidPool, sizeof uuidPool)) {
        uuidPoolUsed = 0;
    }
    const bool taken = uuidPoolUsed < sizeof uuidPool;
    if (taken) {
        memcpy(uuid, uuidPool + uuidPoolUsed, kUuidSize);
        memset(uuidPool + uuidPoolUsed, 0, kUuidSize);
        uuidPoolUsed += kUuidSize;
    }
    unlockUuidPool();
    return taken;
}

} // namespace

void uuidCreate(unsigned char uuid[16]) {
    if (!takeFromUuidPool(uuid)) {
        readDeviceRandom(uuid, kUuidSize);
    }
    // Version 4 sits in the high nibble of the third field (a 16-bit
    // little-endian value, so memory byte 7), the variant in byte 8.
    uuid[7] = static_cast<unsigned char>((uuid[7] & 0x0F) | 0x40);
    uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);
}

} // namespace backend
} // namespace platform
} // namespace tavms
