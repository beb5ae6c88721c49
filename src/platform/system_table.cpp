// The system-call table and the settings of the platform layer, the same
// for both backends: every entry is filled by name from the backend's
// function of that name, so two entries cannot trade places unnoticed.
#include <stdlib.h>

#include "platform/backend.h"

namespace tavms {
namespace platform {

namespace {

constexpr Syscalls backendTable() {
    namespace b = backend;
    Syscalls t{};
    t.netStartup = b::netStartup;
    t.netCleanup = b::netCleanup;
    t.socketOpen = b::socketOpen;
    t.socketConnect = b::socketConnect;
    t.socketClose = b::socketClose;
    t.socketRetain = b::socketRetain;
    t.socketRelease = b::socketRelease;
    t.socketSetNoDelay = b::socketSetNoDelay;
    t.socketWait = b::socketWait;
    t.socketSend = b::socketSend;
    t.socketRecv = b::socketRecv;
    t.socketLastError = b::socketLastError;
    t.hostName = b::hostName;
    t.hostAddress = b::hostAddress;
    t.hostToNet32 = b::hostToNet32;
    t.hostToNet16 = b::hostToNet16;
    t.semaphoreOpen = b::semaphoreOpen;
    t.semaphoreWait = b::semaphoreWait;
    t.semaphoreRelease = b::semaphoreRelease;
    t.semaphoreClose = b::semaphoreClose;
    t.threadStart = b::threadStart;
    t.threadWaitAny = b::threadWaitAny;
    t.threadWait = b::threadWait;
    t.threadClose = b::threadClose;
    t.tickCount = b::tickCount;
    t.localTime = b::localTime;
    t.utcTime = b::utcTime;
    t.uuidCreate = b::uuidCreate;
    t.eventReport = b::eventReport;
    t.reportBudgetReset = b::reportBudgetReset;
    t.traceOutput = b::traceOutput;
    t.memAlloc = b::memAlloc;
    t.memFree = b::memFree;
    return t;
}

} // namespace

constexpr Syscalls kSystem = backendTable();

Syscalls sys = kSystem;
const char *semaphoreName = "__SEMAPHORE__";
unsigned int connectTimeoutMs = 21000;
bool traceEnabled = getenv("TAVMTL_TRACE") != nullptr;

} // namespace platform
} // namespace tavms
