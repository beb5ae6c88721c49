// A second process for the tests of the request semaphore shared between
// processes: takes the semaphore of the given name, announces that it holds
// it by creating a file, holds it for a while and releases it; or, with
// --keep, takes it for 200 us and releases it again and again for a while,
// as a process making request after request does, and announces once it
// has done so a hundred times; or, with --torture, takes it COUNT times and
// each time makes the folder FLAG while it holds it, which fails when
// another holder is inside.
//
//   semaphore_holder NAME HOLD_MS READY_FILE
//   semaphore_holder --keep NAME KEEP_MS READY_FILE
//   semaphore_holder --torture NAME COUNT FLAG
//
// Exit status 0 once released; 2 bad arguments, 3 no semaphore, 4 the wait
// failed, 5 the ready file could not be written, 6 the release failed,
// 7 two holders at once.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/platform.h"

namespace p = tavms::platform;
using Clock = std::chrono::steady_clock;

bool announce(const char *readyFile) {
    FILE *ready = fopen(readyFile, "w");
    if (ready == nullptr) {
        return false;
    }
    fclose(ready);
    return true;
}

int keepTaking(const char *name, long keepMs, const char *readyFile) {
    void *semaphore = p::sys.semaphoreOpen(name);
    if (semaphore == nullptr) {
        return 3;
    }
    const auto end = Clock::now() + std::chrono::milliseconds(keepMs > 60000 ? 60000 : keepMs);
    for (int taken = 0; Clock::now() < end; ++taken) {
        if (p::sys.semaphoreWait(semaphore) != 0) {
            return 4;
        }
        const auto until = Clock::now() + std::chrono::microseconds(200);
        while (Clock::now() < until) {
        }
        if (p::sys.semaphoreRelease(semaphore) != 0) {
            return 6;
        }
        if (taken == 100 && !announce(readyFile)) {
            return 5;
        }
    }
    p::sys.semaphoreClose(semaphore);
    return 0;
}

// Holds the semaphore COUNT times, marking each hold with the folder FLAG.
int tortureTake(const char *name, long count, const char *flag) {
    void *semaphore = p::sys.semaphoreOpen(name);
    if (semaphore == nullptr) {
        return 3;
    }
    for (long i = 0; i < count; ++i) {
        if (p::sys.semaphoreWait(semaphore) != 0) {
            return 4;
        }
        std::error_code failed;
        if (!std::filesystem::create_directory(flag, failed)) {
            return 7;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::filesystem::remove(flag, failed);
        if (p::sys.semaphoreRelease(semaphore) != 0) {
            return 6;
        }
    }
    p::sys.semaphoreClose(semaphore);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "--torture") == 0) {
        return tortureTake(argv[2], atol(argv[3]), argv[4]);
    }
    if (argc == 5 && strcmp(argv[1], "--keep") == 0) {
        return keepTaking(argv[2], atol(argv[3]), argv[4]);
    }
    if (argc != 4) {
        fprintf(stderr, "usage: %s NAME HOLD_MS READY_FILE\n"
                        "       %s --keep NAME KEEP_MS READY_FILE\n"
                        "       %s --torture NAME COUNT FLAG\n",
                argv[0], argv[0], argv[0]);
        return 2;
    }
    // At most a minute, so that a holder its test forgot ends by itself.
    const long holdMs = atol(argv[2]);
    void *semaphore = p::sys.semaphoreOpen(argv[1]);
    if (semaphore == nullptr) {
        return 3;
    }
    if (p::sys.semaphoreWait(semaphore) != 0) {
        return 4;
    }
    if (!announce(argv[3])) {
        return 5;
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(holdMs < 0 || holdMs > 60000 ? 60000 : holdMs));
    const int released = p::sys.semaphoreRelease(semaphore);
    p::sys.semaphoreClose(semaphore);
    return released == 0 ? 0 : 6;
}
