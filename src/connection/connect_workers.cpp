// The workers that connect both sides at once, one thread per side
// (connect_attempt.h).
#include "outcome/report.h"
#include "connection/connect_attempt.h"

namespace {

constexpr const char kConnect[] = TAVMS_FUNCTION(connect);
constexpr const char kConnectProc[] = TAVMS_FUNCTION(_connectProc);

namespace p = tavms::platform;

} // namespace

namespace tavms {

void dropRecord(WorkerRecord *record) {
    if (record->holds.fetchSub(1) == 1) {
        p::sys.socketRelease(record->socket);
        p::sys.memFree(record);
    }
}

bool Workers::start(int side, TAV::MTL::TavMsSocket sock,
                    const sockaddr_in &address, p::ThreadRoutine routine) {
    WorkerRecord *r = static_cast<WorkerRecord *>(p::sys.memAlloc(sizeof(WorkerRecord)));
    if (r == nullptr) {
        return false;
    }
    r->holds.store(2);  // connect's and the worker's
    r->side = side;
    r->socket = p::sys.socketRetain(sock);
    r->address = address;
    r->result.store(-1);
    r->abandoned.store(0);
    record[side] = r;
    thread[side] = p::sys.threadStart(routine, r);
    if (thread[side] == nullptr) {
        r->holds.fetchSub(1);  // the worker's hold, never taken up
        return false;
    }
    return true;
}

int Workers::awaitFirstSide() {
    int first = p::sys.threadWaitAny(thread[0], thread[1]);
    if (first < 0) {
        return -1;
    }
    TAVMS_TRACE(kConnect, "retTarget=[%d]\n", first);
    TAVMS_INFO(kConnect, "connect() WaitForMultipleObjects() retTarget=[%d]", first);
    if (connected(first)) {
        return first;
    }
    TAVMS_INFO(kConnect, "Wait another side");
    const int other = 1 - first;
    if (p::sys.threadWait(thread[other]) != 0) {
        return -1;
    }
    TAVMS_INFO(kConnect, "connect() WaitForMultipleObjects() retTarget=[%d]", other);
    return connected(other) ? other : -2;
}

bool Workers::awaitSide(int side) {
    if (thread[side] != nullptr) {
        p::sys.threadWait(thread[side]);
    }
    return connected(side);
}

bool Workers::lackedResource() const {
    for (const WorkerRecord *r : record) {
        if (r != nullptr && r->result.load() == p::kConnectNoResource) {
            return true;
        }
    }
    return false;
}

void Workers::finish() {
    for (int side = 0; side < 2; ++side) {
        if (thread[side] != nullptr) {
            p::sys.threadWait(thread[side]);
            p::sys.threadClose(thread[side]);
            thread[side] = nullptr;
        }
        if (record[side] != nullptr) {
            dropRecord(record[side]);
            record[side] = nullptr;
        }
    }
}

} // namespace tavms

namespace TAV {
namespace MTL {

TavMsThreadResult TAVMTL_THREAD_CALL TavMsAccess::_connectProc(void *argument) {
    tavms::WorkerRecord *record = static_cast<tavms::WorkerRecord *>(argument);
    TAVMS_TRACE(kConnectProc, "side=[%d]\n", record->side);
    const int rc = p::sys.socketConnect(record->socket, &record->address);
    if (rc == p::kConnectNoResource) {
        TAVMS_ERROR_NOCODE(kConnectProc, "%s WSAGLE=%d", p::connectResourceCall,
                           p::sys.socketLastError());
        record->result.store(p::kConnectNoResource);
    } else if (rc != 0) {
        if (record->abandoned.load() == 0) {
            TAVMS_ERROR_NOCODE(kConnectProc, "::connect()");
        }
    } else {
        record->result.store(0);
    }
    tavms::dropRecord(record);
    return 0;
}

} // namespace MTL
} // namespace TAV
