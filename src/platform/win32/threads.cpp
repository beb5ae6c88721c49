// Worker threads on Windows.
#include <winsock2.h>
#include <windows.h>

#include "platform/backend.h"

namespace tavms {
namespace platform {
namespace backend {

// Starts and waits for threads through their kernel handles, with the handle itself serving as the
// Thread. Waiting leaves it open, so threadClose must follow; that call does not wait for the
// thread to end.
Thread threadStart(ThreadRoutine routine, void *argument) {
    return CreateThread(nullptr, 0, routine, argument, 0, nullptr);
}

int threadWaitAny(Thread first, Thread second) {
    if (first == nullptr || second == nullptr) {
        // With one null handle the wait falls on the other, and the result still names its
        // position: (null, t) gives 1.
        Thread only = first != nullptr ? first : second;
        if (only == nullptr || WaitForSingleObject(only, INFINITE) == WAIT_FAILED) {
            return -1;
        }
        return first != nullptr ? 0 : 1;
    }
    HANDLE both[2] = {first, second};
    DWORD which = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0 || which == WAIT_OBJECT_0 + 1) {
        return int(which - WAIT_OBJECT_0);
    }
    return -1;
}

int threadWait(Thread thread) {
    if (thread == nullptr) {
        return -1;
    }
    return WaitForSingleObject(thread, INFINITE) == WAIT_FAILED ? -1 : 0;
}

void threadClose(Thread thread) {
    if (thread != nullptr) {
        CloseHandle(thread);
    }
}

} // namespace backend
} // namespace platform
} // namespace tavms
