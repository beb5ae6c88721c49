// The interrupt state both systems share (interrupt_state.h), and the
// interrupt calls of tool_platform.h that write it.
#include "interrupt_state.h"

#include <string.h>

#include <atomic>

#include "tool_platform.h"

namespace tavtools {
namespace {

std::atomic<int> gInterrupted{0};
std::atomic<int> gArmed{0};
// The handler may only use what is async-signal-safe, so the path of the
// file to remove is kept in a plain buffer.
char gCleanupPath[4096];
// Written whole before the process ends; the first byte guards it as the
// path's does.
char gEraser[1024];
std::atomic<size_t> gEraserLength{0};

static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<size_t>::is_always_lock_free,
              "a signal handler may only use lock-free atomics");

} // namespace

bool interruptEndsProcess(InterruptExit &exit) {
    if (gArmed.load() && !gInterrupted.load()) {
        gInterrupted.store(1);
        return false;
    }
    exit.removePath = gCleanupPath[0] ? gCleanupPath : nullptr;
    exit.length = gEraserLength.load();
    exit.text = gEraser;
    return true;
}

void removeOnInterrupt(const char *path) {
    // The handler may run between any two of these stores, so the path
    // goes in behind an empty first byte and becomes visible whole with
    // that byte. A path too long for the buffer is not kept: cut short, it
    // would name another file.
    gCleanupPath[0] = '\0';
    std::atomic_thread_fence(std::memory_order_seq_cst);
    size_t length = path ? strlen(path) : 0;
    if (length == 0 || length >= sizeof gCleanupPath) {
        return;
    }
    memcpy(gCleanupPath + 1, path + 1, length);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    gCleanupPath[0] = path[0];
}

void eraseOnInterrupt(const char *text) {
    gEraserLength.store(0);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    size_t length = text ? strlen(text) : 0;
    if (length == 0 || length > sizeof gEraser) {
        return;
    }
    memcpy(gEraser, text, length);
    gEraserLength.store(length);
}

void armInterrupts(const char *cleanupPath) {
    removeOnInterrupt(cleanupPath);
    gInterrupted.store(0);
    gArmed.store(1);
}

void disarmInterrupts() {
    gArmed.store(0);
    gCleanupPath[0] = '\0';
}

bool interrupted() { return gInterrupted.load() != 0; }

} // namespace tavtools
