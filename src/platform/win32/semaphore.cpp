// The request semaphore on Windows: a named kernel semaphore, which every
// process that opens the name shares.
#include <winsock2.h>
#include <windows.h>

#include <stdlib.h>

#include "platform/backend.h"

namespace tavms {
namespace platform {
namespace backend {

void *semaphoreOpen(const char *name) {
    wchar_t wide[128];
    if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 128) == 0) {
        return nullptr;
    }
    return CreateSemaphoreW(nullptr, 1, 1, wide);
}

int semaphoreWait(void *semaphore) {
    return WaitForSingleObject(semaphore, INFINITE) == WAIT_FAILED ? -1 : 0;
}

int semaphoreRelease(void *semaphore) {
    return ReleaseSemaphore(semaphore, 1, nullptr) ? 0 : -1;
}

void semaphoreClose(void *semaphore) { CloseHandle(semaphore); }

} // namespace backend
} // namespace platform
} // namespace tavms
