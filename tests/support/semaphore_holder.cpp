// A second process for the tests of the request semaphore shared between
// processes: takes the semaphore of the given name, announces that it holds
// it by creating a file, holds it for a while and releases it.
//
//   semaphore_holder NAME HOLD_MS READY_FILE
//
// Exit status 0 once released; 2 bad arguments, 3 no semaphore, 4 the wait
// failed, 5 the ready file could not be written, 6 the release failed.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "platform/platform.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s NAME HOLD_MS READY_FILE\n", argv[0]);
        return 2;
    }
    namespace p = tavms::platform;
    // At most a minute, so that a holder its test forgot ends by itself.
    const long holdMs = atol(argv[2]);
    void *semaphore = p::sys.semaphoreOpen(argv[1]);
    if (semaphore == nullptr) {
        return 3;
    }
    if (p::sys.semaphoreWait(semaphore) != 0) {
        return 4;
    }
    FILE *ready = fopen(argv[3], "w");
    if (ready == nullptr) {
        return 5;
    }
    fclose(ready);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(holdMs < 0 || holdMs > 60000 ? 60000 : holdMs));
    const int released = p::sys.semaphoreRelease(semaphore);
    p::sys.semaphoreClose(semaphore);
    return released == 0 ? 0 : 6;
}
