// Memory of the POSIX backend: malloc and free, with a cache of large blocks.
#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>

#include "platform/backend.h"

namespace tavms {
namespace platform {
namespace backend {
namespace {

// Large blocks (chunk and staging buffers of divided transfers) are kept in
// a small cache when freed and handed out again. glibc would otherwise give
// the freed top of the heap back to the system after every chunk and fault
// the same pages in again for the next one, which costs more than moving
// the data. The cache holds plain malloc blocks, so a block it hands out is
// still released with free(); it keeps at most kCachedBlocks of them.
constexpr size_t kLargeBlock = 64 * 1024;
constexpr size_t kLargestCached = 4 * 1024 * 1024;
constexpr int kCachedBlocks = 2;

pthread_mutex_t cacheLock = PTHREAD_MUTEX_INITIALIZER;
void *cached[kCachedBlocks];

void *takeCached(size_t size) {
    void *block = nullptr;
    pthread_mutex_lock(&cacheLock);
    for (void *&slot : cached) {
        if (slot != nullptr && malloc_usable_size(slot) >= size) {
            block = slot;
            slot = nullptr;
            break;
        }
    }
    pthread_mutex_unlock(&cacheLock);
    return block;
}

bool keepCached(void *block) {
    bool kept = false;
    pthread_mutex_lock(&cacheLock);
    for (void *&slot : cached) {
        if (slot == nullptr) {
            slot = block;
            kept = true;
            break;
        }
    }
    pthread_mutex_unlock(&cacheLock);
    return kept;
}

} // namespace

void *memAlloc(size_t size) {
    if (size >= kLargeBlock && size <= kLargestCached) {
        if (void *block = takeCached(size)) {
            return block;
        }
    }
    return malloc(size);
}

void memFree(void *block) {
    if (block == nullptr) {
        return;
    }
    size_t usable = malloc_usable_size(block);
    if (usable >= kLargeBlock && usable <= kLargestCached && keepCached(block)) {
        return;
    }
    free(block);
}

} // namespace backend
} // namespace platform
} // namespace tavms
