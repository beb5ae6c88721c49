// The ABI test's driver: runs the part named by the first argument and fails
// when any expectation failed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <winsock2.h>
#include <windows.h>

#include "abi.h"

namespace abi {
namespace {

int failureCount = 0;

// Set by this program's own start-up: a dynamic initialiser that must have
// run before main.
const char *const commandLine = GetCommandLineA();

const unsigned char kGuardByte = 0xA5;

} // namespace

// Returns false so that EXPECT can stand as a condition: a test records the failure and skips the
// steps that depend on it.
bool failed(const char *file, int line, const char *what) {
    printf("%s:%d: FAILED: %s\n", file, line, what);
    ++failureCount;
    return false;
}

bool failedCode(const char *file, int line, const char *what,
                unsigned long long got, unsigned long long want) {
    printf("%s:%d: FAILED: %s is 0x%016llx, expected 0x%016llx\n", file, line, what,
           got, want);
    ++failureCount;
    return false;
}

int failures() { return failureCount; }

// The block is guard, object, guard: an object of 100 bytes takes 228, with the object at offset
// 64. When malloc fails, `block` is null, which the caller must check before using object().
Guarded guardedAlloc(size_t objectSize) {
    Guarded g = {static_cast<unsigned char *>(malloc(objectSize + 2 * Guarded::kGuard)),
                 objectSize};
    if (g.block != nullptr) {
        // The fill covers the object's bytes too, so a field the constructor leaves unset reads as
        // 0xA5 bytes, not as zero.
        memset(g.block, kGuardByte, objectSize + 2 * Guarded::kGuard);
    }
    return g;
}

bool Guarded::guardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i) {
        if (block[i] != kGuardByte || block[kGuard + size + i] != kGuardByte) {
            return false;
        }
    }
    return true;
}

void guardedFree(Guarded &g) {
    free(g.block);
    g.block = nullptr;
}

// None of its bytes equals kGuardByte, so guidOffset cannot match memory that still holds the
// fill.
_GUID clientId() {
    _GUID id = {0x7a6b5c4d, 0x3e2f, 0x1a0b, {0xc1, 0xd2, 0xe3, 0xf4, 0x05, 0x16, 0x27, 0x38}};
    return id;
}

long guidOffset(const Guarded &g) {
    _GUID id = clientId();
    const unsigned char *object = static_cast<const unsigned char *>(g.object());
    // Tries every byte offset, aligned or not. Adding on the left keeps a size below 16 from
    // wrapping, as `g.size - sizeof id` would.
    for (size_t at = 0; at + sizeof id <= g.size; ++at) {
        if (memcmp(object + at, &id, sizeof id) == 0) {
            return long(at);
        }
    }
    return -1;
}

} // namespace abi

int main(int argc, char **argv) {
    struct Part {
        const char *name;
        void (*run)();
    };
    const Part parts[] = {
        {"layout", abi::runLayout},   {"packed", abi::runPackedCaller},
        {"load", abi::runLoad},       {"session", abi::runSession},
        {"threads", abi::runThreads},
    };
    // Static storage starts as zero, so a null here means the dynamic initialiser has not run.
    if (abi::commandLine == nullptr) {
        printf("the program's static initialisers did not run\n");
        return 1;
    }
    for (const Part &part : parts) {
        if (argc == 2 && strcmp(argv[1], part.name) == 0) {
            part.run();
            printf("%s: %d failures\n", part.name, abi::failures());
            // Exit status 1 means failed expectations; 2, below, means no part was run.
            return abi::failures() == 0 ? 0 : 1;
        }
    }
    printf("usage: abi_test layout|packed|load|session|threads\n");
    return 2;
}
