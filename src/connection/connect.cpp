// Connecting the server pair: one side in the calling thread, or both at
// once with one worker thread per side, then the login and the side choice.
//
// A worker may still be blocked connecting to a dead or silent side when
// connect has what it needs from the other one. Connect then closes that
// side's socket, which interrupts the worker, and waits for it to end, so no
// worker outlives the call. Each worker also owns a held record of its own
// (its socket hold and its result slot), so even a worker that could not be
// waited for never touches memory that has been freed.
#include <stdlib.h>
#include <string.h>

#include "access/codes.h"
#include "access/report.h"
#include "connection/connection.h"
#include "platform/atomic.h"
#include "platform/platform.h"

namespace TAV {
namespace MTL {

namespace {

constexpr const char kConnect[] = "TAV::MTL::TavMsAccess::connect";
constexpr const char kConnectProc[] = "TAV::MTL::TavMsAccess::_connectProc";
constexpr const char kCleanup[] = "TAV::MTL::TavMsAccess::_TavMs_cleaupSocket";

namespace p = tavms::platform;

// The argument of one worker, shared by the worker and connect.
struct WorkerRecord {
    tavms::AtomicInt holds;
    int side;
    TavMsSocket socket;  // the worker's own hold on the side's socket
    sockaddr_in address;
    int addressLength;
    // -1 until the TCP connection is made; kConnectNoResource when it
    // could not be tried.
    tavms::AtomicInt result;
};

void dropRecord(WorkerRecord *record) {
    if (record->holds.fetchSub(1) == 1) {
        p::sys.socketRelease(record->socket);
        free(record);
    }
}

// The workers of one connect call.
struct Workers {
    WorkerRecord *record[2] = {nullptr, nullptr};
    p::Thread thread[2] = {nullptr, nullptr};

    bool connected(int side) const {
        return record[side] != nullptr &&
               record[side]->result.load() == 0;
    }
    // Whether a side could not even be tried for want of a resource.
    bool lackedResource() const {
        for (const WorkerRecord *r : record) {
            if (r != nullptr && r->result.load() == p::kConnectNoResource) {
                return true;
            }
        }
        return false;
    }
    // Waits for every worker that was started and releases it. The sockets
    // the workers use must have been closed or connected before.
    void finish() {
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
};

bool oneSideMode(unsigned char connectType, unsigned char maintenanceType) {
    return connectType == 1 && maintenanceType <= 1;
}

// A side that could not be tried is the library's own failure, not the
// server pair's: it gets code 10 rather than "no connection".
unsigned long long noSideCode(bool lackedResource) {
    return lackedResource ? tavms::kInternal : tavms::kNoConnection;
}

} // namespace

TavMsThreadResult TAVMTL_THREAD_CALL TavMsAccess::_connectProc(void *argument) {
    WorkerRecord *record = static_cast<WorkerRecord *>(argument);
    TAVMS_TRACE(kConnectProc, "side=[%d]\n", record->side);
    const int rc = p::sys.socketConnect(record->socket, &record->address);
    if (rc == p::kConnectNoResource) {
        TAVMS_ERROR_NOCODE(kConnectProc, "%s WSAGLE=%d", p::connectResourceCall,
                           p::sys.socketLastError());
        record->result.store(p::kConnectNoResource);
    } else if (rc != 0) {
        TAVMS_ERROR_NOCODE(kConnectProc, "::connect()");
    } else {
        record->result.store(0);
    }
    dropRecord(record);
    return 0;
}

void TavMsAccess::_TavMs_cleaupSocket(TavMsSocket *sockets) {
    for (int i = 0; i < 2; ++i) {
        if (sockets[i] == 0) {
            continue;
        }
        if (p::sys.socketClose(sockets[i]) != 0) {
            TAVMS_ERROR_NOCODE(kCleanup, "closesocket() index=%d, WSAGLE=%d", i,
                               p::sys.socketLastError());
        }
        sockets[i] = 0;
    }
    if (p::sys.netCleanup() != 0) {
        TAVMS_ERROR_NOCODE(kCleanup, "WSACleanup(), WSAGLE=%d",
                           p::sys.socketLastError());
    }
}

// Starts the worker of one side; false when it could not be started.
static bool startWorker(Workers &workers, int side, TavMsSocket sock,
                        const sockaddr_in &address,
                        p::ThreadRoutine routine) {
    WorkerRecord *record =
        static_cast<WorkerRecord *>(malloc(sizeof(WorkerRecord)));
    if (record == nullptr) {
        return false;
    }
    record->holds.store(2);  // connect's and the worker's
    record->side = side;
    record->socket = p::sys.socketRetain(sock);
    record->address = address;
    record->addressLength = int(sizeof address);
    record->result.store(-1);
    workers.record[side] = record;
    workers.thread[side] = p::sys.threadStart(routine, record);
    if (workers.thread[side] == nullptr) {
        record->holds.fetchSub(1);  // the worker's hold, never taken up
        return false;
    }
    return true;
}

// Waits for the first side to connect; -1 when a wait failed, -2 when
// neither side connected, else the side to authenticate first.
static int awaitFirstSide(Workers &workers) {
    int first = p::sys.threadWaitAny(workers.thread[0], workers.thread[1]);
    if (first < 0) {
        return -1;
    }
    TAVMS_TRACE(kConnect, "retTarget=[%d]\n", first);
    TAVMS_INFO(kConnect, "connect() WaitForMultipleObjects() retTarget=[%d]", first);
    if (workers.connected(first)) {
        return first;
    }
    TAVMS_INFO(kConnect, "Wait another side");
    const int other = 1 - first;
    if (p::sys.threadWait(workers.thread[other]) != 0) {
        return -1;
    }
    TAVMS_INFO(kConnect, "connect() WaitForMultipleObjects() retTarget=[%d]", other);
    return workers.connected(other) ? other : -2;
}

int TavMsAccess::connect(unsigned char connectType,
                         unsigned char maintenanceType,
                         in_addr const *const ipAddress, int reqConnectType,
                         TAV::R01::App::TAVMTLTUNEPARAM const &tuneParam,
                         TAV::R01::App::_TavAccountInfo const &accountInfo,
                         int &side, int &clientWord, int &connectStatus,
                         int &tailWord, int *const pcStatus, TAV::ErrCode &err) {
    err.code = tavms::kSuccess;
    connectStatus = 0;
    if (_connectStat == 1) {
        tavms::setCode(err, tavms::kAlreadyConnected);
        connectStatus = 3;
        TAVMS_ERROR(kConnect, err, "Already connected");
        return -1;
    }
    int paramNum = 0;
    if (_TavMs_chkParamNull(&paramNum, ipAddress, &_paramListEnd) != 0) {
        TAVMS_TRACE(kConnect, "NULL ParamNum=[%d]\n", paramNum);
        tavms::setCode(err, tavms::kBadArgument);
        TAVMS_ERROR(kConnect, err, "");
        return -1;
    }
    if (connectType > 1 || maintenanceType > 3 ||
        ipAddress[0].s_addr == ipAddress[1].s_addr ||
        (reqConnectType != 1 && reqConnectType != 2)) {
        tavms::setCode(err, tavms::kBadArgument);
        TAVMS_ERROR(kConnect, err, "");
        return -1;
    }
    if (tuneParam.sendTimeout == 0 || tuneParam.recvTimeout == 0 ||
        tuneParam.dividedSendTimeout == 0 || tuneParam.dividedRecvTimeout == 0) {
        tavms::setCode(err, tavms::kBadArgument);
        TAVMS_ERROR(kConnect, err,
                    "Timeout value is invalid. sendTimeout=%d, recvTimeout=%d, "
                    "dividedSendTimeout=%d, dividedRecvTimeout=%d",
                    int(tuneParam.sendTimeout), int(tuneParam.recvTimeout),
                    int(tuneParam.dividedSendTimeout),
                    int(tuneParam.dividedRecvTimeout));
        return -1;
    }
    _connectType = connectType;
    _reqConnectType = reqConnectType;
    _maintenanceType = maintenanceType;
    _ipAddress[0] = ipAddress[0];
    _ipAddress[1] = ipAddress[1];
    _accountInfo = accountInfo;
    _tuneParam = tuneParam;
    // `pcStatus` has no null check of its own; a null array gets a scratch
    // one rather than a crash.
    int scratchStatus[2] = {0, 0};
    int *const statusOut = pcStatus != nullptr ? pcStatus : scratchStatus;

    if (p::sys.netStartup(&_wsaData) != 0) {
        tavms::setCode(err, tavms::kInternal);
        TAVMS_ERROR(kConnect, err, "");
        return -1;
    }
    _connectData.connectType = connectType;
    _connectData.maintenanceType = maintenanceType;
    _connectData.pcStatusAlpha[0] = 0;
    _connectData.pcStatusAlpha[1] = 0;
    TAVMS_TRACE(kConnect, "Port(TAV_MTSV)=[%d]\n", int(tavms::kServerPort));

    TavMsSocket sockets[2] = {0, 0};
    int resultXY[2] = {-1, -1};
    for (int s = 0; s < 2; ++s) {
        memset(&_sideAddr[s], 0, sizeof _sideAddr[s]);
        _sideAddr[s].sin_family = AF_INET;
        _sideAddr[s].sin_port = p::sys.hostToNet16(uint16_t(tavms::kServerPort));
        _sideAddr[s].sin_addr.s_addr = p::sys.hostToNet32(ipAddress[s].s_addr);
        TavMsSocket sock = p::sys.socketOpen();
        if (sock == p::kInvalidSocket) {
            _TavMs_cleaupSocket(sockets);
            tavms::setCode(err, tavms::kInternal);
            TAVMS_ERROR(kConnect, err, "");
            return -1;
        }
        sockets[s] = sock;
        TAVMS_TRACE(kConnect, "side=[%d] socket SUCCESS.\n", s);
        resultXY[s] = -1;
    }
    TAVMS_TRACE(kConnect, "connectType=[%d] maintenanceType=[%d]\n", connectType,
                maintenanceType);

    Workers workers;
    int retTarget = 0;
    if (oneSideMode(connectType, maintenanceType)) {
        retTarget = maintenanceType;
        TAVMS_TRACE(kConnect,
                    retTarget == 0 ? "X connect start. [%0x] \n"
                                   : "Y connect start. [%0x] \n",
                    unsigned(_sideAddr[retTarget].sin_addr.s_addr));
        const int rc = p::sys.socketConnect(sockets[retTarget], &_sideAddr[retTarget]);
        if (rc != 0) {
            const bool lacked = rc == p::kConnectNoResource;
            const int error = p::sys.socketLastError();
            _TavMs_cleaupSocket(sockets);
            tavms::setCode(err, noSideCode(lacked));
            if (lacked) {
                TAVMS_ERROR(kConnect, err, "%s WSAGLE=%d", p::connectResourceCall, error);
            } else {
                TAVMS_ERROR(kConnect, err, "");
            }
            return -1;
        }
        TAVMS_TRACE(kConnect, retTarget == 0 ? "X connect end.\n" : "Y connect end.\n");
        resultXY[retTarget] = 0;
    } else {
        for (int s = 0; s < 2; ++s) {
            if (!startWorker(workers, s, sockets[s], _sideAddr[s], _connectProc)) {
                _TavMs_cleaupSocket(sockets);
                workers.finish();
                tavms::setCode(err, tavms::kInternal);
                TAVMS_ERROR(kConnect, err, "");
                return -1;
            }
        }
        retTarget = awaitFirstSide(workers);
        if (retTarget < 0) {
            const bool lacked = workers.lackedResource();
            _TavMs_cleaupSocket(sockets);
            workers.finish();
            tavms::setCode(err, retTarget == -2 ? noSideCode(lacked) : tavms::kInternal);
            TAVMS_ERROR(kConnect, err, "");
            return -1;
        }
        resultXY[retTarget] = 0;
    }

    if (_TavMs_authentication(retTarget, reqConnectType, connectType,
                              maintenanceType, accountInfo, side, clientWord,
                              resultXY, sockets, tailWord, statusOut, err) != 0) {
        _TavMs_cleaupSocket(sockets);
        workers.finish();
        TAVMS_ERROR(kConnect, err, "_TavMs_authentication()");
        return -1;
    }
    TAVMS_TRACE(kConnect, "side=[%d]\n", side);
    if (side != retTarget) {
        TAVMS_TRACE(kConnect, "retTarget=[%d] side=[%d]\n", retTarget, side);
        const int chosen = side;
        // The chosen side's worker may still be connecting: its result is
        // read only once it has ended.
        if (workers.thread[chosen] != nullptr) {
            p::sys.threadWait(workers.thread[chosen]);
        }
        if (!workers.connected(chosen)) {
            const bool lacked = workers.lackedResource();
            _TavMs_cleaupSocket(sockets);
            workers.finish();
            tavms::setCode(err, noSideCode(lacked));
            TAVMS_ERROR(kConnect, err, "_TavMs_authentication()");
            return -1;
        }
        resultXY[chosen] = 0;
        if (_TavMs_authentication(chosen, reqConnectType, connectType,
                                  maintenanceType, accountInfo, side, clientWord,
                                  resultXY, sockets, tailWord, statusOut, err) != 0) {
            _TavMs_cleaupSocket(sockets);
            workers.finish();
            TAVMS_ERROR(kConnect, err, "_TavMs_authentication()");
            return -1;
        }
        TAVMS_TRACE(kConnect, "side=[%d]\n", side);
        if (side == retTarget) {
            // The two sides disagree on which of them to keep.
            _TavMs_cleaupSocket(sockets);
            workers.finish();
            tavms::setCode(err, tavms::kNoSide);
            TAVMS_ERROR(kConnect, err, "_TavMs_authentication()");
            return -1;
        }
    }

    const int other = 1 - side;
    p::sys.socketClose(sockets[other]);
    sockets[other] = 0;
    workers.finish();
    TAVMS_TRACE(kConnect,
                "_connectType=[%d], _maintenanceType=[%d] _ipAddress[0]=[0x%x], "
                "_ipAddress[1]=[0x%x], _reqConnectType=[%d]\n",
                _connectType, _maintenanceType, unsigned(_ipAddress[0].s_addr),
                unsigned(_ipAddress[1].s_addr), _reqConnectType);

    if (err.code != tavms::kSuccess) {
        _TavMs_cleaupSocket(sockets);
        side = 0;
        clientWord = 0;
        connectStatus = 1;
        tailWord = 0;
        TAVMS_ERROR(kConnect, err, "Connection Failed.");
        return -1;
    }
    _clientWord = clientWord;
    connectStatus = 3;
    _tailWord = tailWord;
    _connectStat = 1;
    if (p::sys.socketSetNoDelay(sockets[side]) != 0) {
        const int error = p::sys.socketLastError();
        _TavMs_cleaupSocket(sockets);
        _connectStat = 0;
        tavms::setCode(err, tavms::kInternal);
        TAVMS_ERROR(kConnect, err, "::setsockopt() WSAGLE=%d", error);
        return -1;
    }
    _connectedBefore = true;
    return 0;
}

} // namespace MTL
} // namespace TAV
