// Connecting the server pair: one side in the calling thread, or both at
// once with one worker thread per side (connect_workers.cpp), then the login
// and the side choice.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "outcome/codes.h"
#include "outcome/connect_state.h"
#include "outcome/report.h"
#include "connection/connect_attempt.h"
#include "platform/platform.h"

namespace {

constexpr const char kConnect[] = TAVMS_FUNCTION(connect);
constexpr const char kCleanup[] = TAVMS_FUNCTION(_TavMs_cleaupSocket);

namespace p = tavms::platform;

// The modes: connectType 0 (both sides) or 1, maintenanceType 0 to 3, of
// which 0 and 1 with connectType 1 address the X or the Y side alone; and
// the two request connect types the server knows.
constexpr unsigned char kSelectedSides = 1;
constexpr unsigned char kLastConnectType = kSelectedSides;
constexpr unsigned char kLastOneSideMaintenance = 1;
constexpr unsigned char kLastMaintenanceType = 3;
constexpr int kReqConnectTypeA = 1;
constexpr int kReqConnectTypeB = 2;

bool oneSideMode(unsigned char connectType, unsigned char maintenanceType) {
    return connectType == kSelectedSides &&
           maintenanceType <= kLastOneSideMaintenance;
}

// A side that could not be tried is the library's own failure, not the
// server pair's: it gets code 10 rather than "no connection".
unsigned long long noSideCode(bool lackedResource) {
    return lackedResource ? tavms::kInternal : tavms::kNoConnection;
}

} // namespace

bool tavms::ConnectAttempt::giveUp(unsigned long long code, const char *format, ...) {
    failureCode = code;
    va_list args;
    va_start(args, format);
    vsnprintf(failureText, sizeof failureText, format, args);
    va_end(args);
    return false;
}

namespace TAV {
namespace MTL {

void TavMsAccess::_TavMs_cleaupSocket(TavMsSocket *sockets) {
    for (int i = 0; i < 2; ++i) {
        if (sockets[i] == p::kInvalidSocket) {
            continue;
        }
        if (p::sys.socketClose(sockets[i]) != 0) {
            TAVMS_ERROR_NOCODE(kCleanup, "closesocket() index=%d, WSAGLE=%d", i,
                               p::sys.socketLastError());
        }
        sockets[i] = p::kInvalidSocket;
    }
    if (p::sys.netCleanup() != 0) {
        TAVMS_ERROR_NOCODE(kCleanup, "WSACleanup(), WSAGLE=%d",
                           p::sys.socketLastError());
    }
}

int TavMsConnection::checkArguments(TavMsAccess &self,
                                    unsigned char connectType,
                                    unsigned char maintenanceType,
                                    const in_addr *ipAddress,
                                    int reqConnectType,
                                    const TAV::R01::App::TAVMTLTUNEPARAM &tune,
                                    int &connectStatus, TAV::ErrCode &err) {
    if (self._connectStat == tavms::kObjectConnected) {
        connectStatus = tavms::kStatusConnected;
        return tavms::fail(kConnect, __LINE__, err, tavms::kAlreadyConnected,
                           "Already connected");
    }
    int paramNum = 0;
    if (self._TavMs_chkParamNull(&paramNum, ipAddress, &self._paramListEnd) != 0) {
        TAVMS_TRACE(kConnect, "NULL ParamNum=[%d]\n", paramNum);
        return tavms::fail(kConnect, __LINE__, err, tavms::kBadArgument);
    }
    if (connectType > kLastConnectType || maintenanceType > kLastMaintenanceType ||
        ipAddress[0].s_addr == ipAddress[1].s_addr ||
        (reqConnectType != kReqConnectTypeA && reqConnectType != kReqConnectTypeB)) {
        return tavms::fail(kConnect, __LINE__, err, tavms::kBadArgument);
    }
    if (tune.sendTimeout == 0 || tune.recvTimeout == 0 ||
        tune.dividedSendTimeout == 0 || tune.dividedRecvTimeout == 0) {
        return tavms::fail(kConnect, __LINE__, err, tavms::kBadArgument,
                           "Timeout value is invalid. sendTimeout=%d, recvTimeout=%d, "
                           "dividedSendTimeout=%d, dividedRecvTimeout=%d",
                           int(tune.sendTimeout), int(tune.recvTimeout),
                           int(tune.dividedSendTimeout),
                           int(tune.dividedRecvTimeout));
    }
    return 0;
}

void TavMsConnection::rememberArguments(
    TavMsAccess &self, unsigned char connectType, unsigned char maintenanceType,
    const in_addr *ipAddress, int reqConnectType,
    const TAV::R01::App::TAVMTLTUNEPARAM &tune,
    const TAV::R01::App::_TavAccountInfo &account) {
    self._connectType = connectType;
    self._reqConnectType = reqConnectType;
    self._maintenanceType = maintenanceType;
    self._ipAddress[0] = ipAddress[0];
    self._ipAddress[1] = ipAddress[1];
    self._accountInfo = account;
    self._tuneParam = tune;
}

bool TavMsConnection::openSockets(TavMsAccess &self,
                                  tavms::ConnectAttempt &attempt) {
    self._connectData.connectType = self._connectType;
    self._connectData.maintenanceType = self._maintenanceType;
    self._connectData.pcStatusAlpha[0] = 0;
    self._connectData.pcStatusAlpha[1] = 0;
    TAVMS_TRACE(kConnect, "Port(TAV_MTSV)=[%d]\n", int(tavms::kServerPort));
    for (int s = 0; s < 2; ++s) {
        sockaddr_in &address = self._sideAddr[s];
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = p::sys.hostToNet16(uint16_t(tavms::kServerPort));
        address.sin_addr.s_addr = p::sys.hostToNet32(self._ipAddress[s].s_addr);
        const TavMsSocket sock = p::sys.socketOpen();
        if (sock == p::kInvalidSocket) {
            return attempt.giveUp(tavms::kInternal);
        }
        attempt.sockets[s] = sock;
        TAVMS_TRACE(kConnect, "side=[%d] socket SUCCESS.\n", s);
    }
    TAVMS_TRACE(kConnect, "connectType=[%d] maintenanceType=[%d]\n",
                self._connectType, self._maintenanceType);
    return true;
}

// A one-side mode connects its side in the calling thread.
static bool connectOneSide(const sockaddr_in *addresses,
                           tavms::ConnectAttempt &attempt, int side) {
    TAVMS_TRACE(kConnect,
                side == 0 ? "X connect start. [%0x] \n" : "Y connect start. [%0x] \n",
                unsigned(addresses[side].sin_addr.s_addr));
    const int rc = p::sys.socketConnect(attempt.sockets[side], &addresses[side]);
    if (rc == p::kConnectNoResource) {
        return attempt.giveUp(noSideCode(true), "%s WSAGLE=%d",
                            p::connectResourceCall, p::sys.socketLastError());
    }
    if (rc != 0) {
        return attempt.giveUp(noSideCode(false));
    }
    TAVMS_TRACE(kConnect, side == 0 ? "X connect end.\n" : "Y connect end.\n");
    return true;
}

bool TavMsConnection::connectSides(TavMsAccess &self,
                                   tavms::ConnectAttempt &attempt) {
    if (oneSideMode(self._connectType, self._maintenanceType)) {
        attempt.first = self._maintenanceType;
        if (!connectOneSide(self._sideAddr, attempt, attempt.first)) {
            return false;
        }
    } else {
        tavms::Workers &workers = attempt.workers;
        for (int s = 0; s < 2; ++s) {
            if (!workers.start(s, attempt.sockets[s], self._sideAddr[s],
                               TavMsAccess::_connectProc)) {
                return attempt.giveUp(tavms::kInternal);
            }
        }
        // The login needs the local address: looking it up while the
        // workers connect takes its time off the connect.
        tavms::lookUpLocalAddress(attempt.local);
        attempt.first = workers.awaitFirstSide();
        if (attempt.first == -2) {
            return attempt.giveUp(noSideCode(workers.lackedResource()));
        }
        if (attempt.first < 0) {
            return attempt.giveUp(tavms::kInternal);
        }
    }
    attempt.resultXY[attempt.first] = 0;
    return true;
}

bool TavMsConnection::logInSide(TavMsAccess &self,
                                tavms::ConnectAttempt &attempt, int target) {
    if (authenticate(self, attempt.local, target, self._reqConnectType,
                     self._connectType, self._maintenanceType,
                     self._accountInfo, attempt.side, attempt.clientWord,
                     attempt.resultXY, attempt.sockets, attempt.tailWord,
                     attempt.pcStatus, attempt.err) != 0) {
        return attempt.giveUp(tavms::kKeepCode, "_TavMs_authentication()");
    }
    TAVMS_TRACE(kConnect, "side=[%d]\n", attempt.side);
    return true;
}

// A login that failed in its transfers (the side hung, or closed or reset
// the connection) tells nothing of the pair's state: the other side may
// still carry the connection.
static bool failedInTransfer(unsigned long long code) {
    return code == tavms::kTimeout || code == tavms::kNotConnected ||
           code == tavms::kSocketFailedConnecting;
}

bool TavMsConnection::logInOtherSide(TavMsAccess &self,
                                     tavms::ConnectAttempt &attempt) {
    const unsigned long long firstCode = attempt.err.code;
    if (oneSideMode(self._connectType, self._maintenanceType) ||
        !failedInTransfer(firstCode)) {
        return false;
    }
    const int other = 1 - attempt.first;
    TAVMS_INFO(kConnect,
               "_TavMs_authentication() retTarget=[%d] failed, "
               "ErrorCode=0x%016llx: login on the other side=[%d]",
               attempt.first, firstCode, other);
    // Without a connection on the other side the first failure stands.
    if (!attempt.workers.awaitSide(other)) {
        return false;
    }
    attempt.resultXY[other] = 0;
    attempt.err.code = tavms::kSuccess;
    if (!logInSide(self, attempt, other)) {
        return false;
    }
    if (attempt.side != other) {
        // That side's view chooses the side whose login failed.
        tavms::setCode(attempt.err, firstCode);
        return attempt.giveUp(tavms::kKeepCode, "_TavMs_authentication()");
    }
    return true;
}

bool TavMsConnection::logIn(TavMsAccess &self, tavms::ConnectAttempt &attempt) {
    if (!logInSide(self, attempt, attempt.first)) {
        return logInOtherSide(self, attempt);
    }
    if (attempt.side == attempt.first) {
        return true;
    }
    // The side first logged in to chose the other one, which is then logged
    // in to as well and must agree.
    TAVMS_TRACE(kConnect, "retTarget=[%d] side=[%d]\n", attempt.first,
                attempt.side);
    const int chosen = attempt.side;
    tavms::Workers &workers = attempt.workers;
    // The chosen side's worker may still be connecting: its result is read
    // only once it has ended.
    if (!workers.awaitSide(chosen)) {
        return attempt.giveUp(noSideCode(workers.lackedResource()),
                            "_TavMs_authentication()");
    }
    attempt.resultXY[chosen] = 0;
    if (!logInSide(self, attempt, chosen)) {
        return false;
    }
    if (attempt.side == attempt.first) {
        return attempt.giveUp(tavms::kNoSide, "_TavMs_authentication()");
    }
    return true;
}

bool TavMsConnection::keepSide(TavMsAccess &self,
                               tavms::ConnectAttempt &attempt) {
    const int other = 1 - attempt.side;
    attempt.workers.abandon(other);
    p::sys.socketClose(attempt.sockets[other]);
    attempt.sockets[other] = p::kInvalidSocket;
    attempt.workers.finish();
    TAVMS_TRACE(kConnect,
                "_connectType=[%d], _maintenanceType=[%d] _ipAddress[0]=[0x%x], "
                "_ipAddress[1]=[0x%x], _reqConnectType=[%d]\n",
                self._connectType, self._maintenanceType,
                unsigned(self._ipAddress[0].s_addr),
                unsigned(self._ipAddress[1].s_addr), self._reqConnectType);
    if (attempt.err.code != tavms::kSuccess) {
        attempt.side = 0;
        attempt.clientWord = 0;
        attempt.connectStatus = tavms::kStatusNotConnected;
        attempt.tailWord = 0;
        return attempt.giveUp(tavms::kKeepCode, "Connection Failed.");
    }
    self._clientWord = attempt.clientWord;
    attempt.connectStatus = tavms::kStatusConnected;
    self._tailWord = attempt.tailWord;
    self._connectStat = tavms::kObjectConnected;
    if (p::sys.socketSetNoDelay(attempt.sockets[attempt.side]) != 0) {
        return attempt.giveUp(tavms::kInternal, "::setsockopt() WSAGLE=%d",
                            p::sys.socketLastError());
    }
    return true;
}

int TavMsConnection::abandon(TavMsAccess &self, tavms::ConnectAttempt &attempt) {
    // Closing the sockets first interrupts a worker still connecting, so
    // that waiting for the workers cannot hang.
    attempt.workers.abandon(0);
    attempt.workers.abandon(1);
    self._TavMs_cleaupSocket(attempt.sockets);
    attempt.workers.finish();
    self._connectStat = tavms::kObjectDisconnected;
    self._socket = p::kInvalidSocket;
    return tavms::fail(kConnect, __LINE__, attempt.err, attempt.failureCode, "%s",
                       attempt.failureText);
}

int TavMsAccess::connect(unsigned char connectType,
                         unsigned char maintenanceType,
                         in_addr const *const ipAddress, int reqConnectType,
                         TAV::R01::App::TAVMTLTUNEPARAM const &tuneParam,
                         TAV::R01::App::_TavAccountInfo const &accountInfo,
                         int &side, int &clientWord, int &connectStatus,
                         int &tailWord, int *const pcStatus, TAV::ErrCode &err) {
    err.code = tavms::kSuccess;
    connectStatus = tavms::kStatusPending;
    if (TavMsConnection::checkArguments(*this, connectType, maintenanceType,
                                        ipAddress, reqConnectType, tuneParam,
                                        connectStatus, err) != 0) {
        return -1;
    }
    TavMsConnection::rememberArguments(*this, connectType, maintenanceType,
                                       ipAddress, reqConnectType, tuneParam,
                                       accountInfo);
    if (p::sys.netStartup(&_wsaData) != 0) {
        return tavms::fail(kConnect, __LINE__, err, tavms::kInternal);
    }
    // `pcStatus` has no null check of its own; a null array gets a scratch
    // one rather than a crash.
    int scratchStatus[2] = {0, 0};
    tavms::ConnectAttempt attempt(side, clientWord, connectStatus, tailWord,
                                  pcStatus != nullptr ? pcStatus : scratchStatus,
                                  err);
    if (!TavMsConnection::openSockets(*this, attempt) ||
        !TavMsConnection::connectSides(*this, attempt) ||
        !TavMsConnection::logIn(*this, attempt) ||
        !TavMsConnection::keepSide(*this, attempt)) {
        return TavMsConnection::abandon(*this, attempt);
    }
    _connectedBefore = true;
    return 0;
}

} // namespace MTL
} // namespace TAV
