// Ending the connection, and re-establishing it with the remembered
// arguments.
#include "access/codes.h"
#include "access/connect_state.h"
#include "access/report.h"
#include "platform/platform.h"

namespace TAV {
namespace MTL {

namespace {
constexpr const char kDisconnect[] = TAVMS_FUNCTION(disconnect);
constexpr const char kReconnect[] = TAVMS_FUNCTION(reconnect);
namespace p = tavms::platform;

// Closes the kept socket and ends the socket library of a connected object;
// failures are recorded and reported, and the object ends not connected,
// with no socket.
void closeConnection(TavMsSocket &socket, int &connectStat, TAV::ErrCode &err) {
    if (socket != p::kInvalidSocket && p::sys.socketClose(socket) != 0) {
        tavms::setCode(err, tavms::kInternal);
        TAVMS_ERROR_EMPTY(kDisconnect, err);
    }
    socket = p::kInvalidSocket;
    if (p::sys.netCleanup() != 0) {
        tavms::setCode(err, tavms::kNoConnection);
        TAVMS_ERROR_EMPTY(kDisconnect, err);
    }
    connectStat = tavms::kObjectDisconnected;
}

} // namespace

int TavMsAccess::disconnect(TAV::ErrCode &err) {
    err.code = tavms::kSuccess;
    if (_hSem == nullptr || p::sys.semaphoreWait(_hSem) != 0) {
        tavms::setCode(err, tavms::kInternal);
        TAVMS_ERROR_EMPTY(kDisconnect, err);
        // Marked not connected all the same, so the connection is closed
        // rather than lost. No request can be on the wire meanwhile: every
        // request fails on the same semaphore.
        if (_connectStat == tavms::kObjectConnected) {
            closeConnection(_socket, _connectStat, err);
        }
        _connectStat = tavms::kObjectDisconnected;
        return -1;
    }
    if (_connectStat == tavms::kObjectDisconnected) {
        tavms::setCode(err, tavms::kNoConnection);
        TAVMS_ERROR_EMPTY(kDisconnect, err);
        p::sys.semaphoreRelease(_hSem);
        return -1;
    }
    closeConnection(_socket, _connectStat, err);
    if (p::sys.semaphoreRelease(_hSem) != 0) {
        return TAVMS_FAIL(kDisconnect, err, tavms::kInternal);
    }
    if (err.code != tavms::kSuccess) {
        TAVMS_ERROR_EMPTY(kDisconnect, err);
        return -1;
    }
    return 0;
}

// Ends the connection that reconnect has just made again, because the
// server answered with other words than before.
static int refuseChangedWords(TavMsAccess &self, unsigned long long value,
                              int &connectStatus, TAV::ErrCode &err) {
    self.disconnect(err);
    tavms::setCode(err, value);
    connectStatus = tavms::kStatusWordsChanged;
    TAVMS_ERROR_EMPTY(kReconnect, err);
    return -1;
}

int TavMsAccess::reconnect(int &side, int &clientWord, int &connectStatus,
                           int &tailWord, TAV::ErrCode &err) {
    TAVMS_TRACE(kReconnect,
                "_connectType=[%d], _maintenanceType=[%d] _ipAddress[0]=[0x%x], "
                "_ipAddress[1]=[0x%x], _reqConnectType=[%d]\n",
                _connectType, _maintenanceType, unsigned(_ipAddress[0].s_addr),
                unsigned(_ipAddress[1].s_addr), _reqConnectType);
    err.code = tavms::kSuccess;
    if (disconnect(err) != 0) {
        TAVMS_ERROR(kReconnect, err, "disconnect()");
    }
    // The words are compared only with those of a connection that was
    // actually made; a first success after failed attempts has nothing to
    // differ from.
    const bool comparable = _connectedBefore;
    const int previousClientWord = _clientWord;
    const int previousTailWord = _tailWord;
    int pcStatus[2] = {0, 0};
    const in_addr addresses[2] = {_ipAddress[0], _ipAddress[1]};
    const TAV::R01::App::TAVMTLTUNEPARAM tune = _tuneParam;
    const TAV::R01::App::_TavAccountInfo account = _accountInfo;
    if (connect(_connectType, _maintenanceType, addresses, _reqConnectType, tune,
                account, side, clientWord, connectStatus, tailWord, pcStatus,
                err) != 0) {
        TAVMS_ERROR(kReconnect, err, "connect()");
        return -1;
    }
    if (comparable && _clientWord != previousClientWord) {
        return refuseChangedWords(*this, tavms::kClientWordChanged,
                                  connectStatus, err);
    }
    if (comparable && _tailWord != previousTailWord) {
        return refuseChangedWords(*this, tavms::kTailWordChanged, connectStatus,
                                  err);
    }
    if (err.code != tavms::kSuccess) {
        TAVMS_ERROR_EMPTY(kReconnect, err);
        return -1;
    }
    return 0;
}

} // namespace MTL
} // namespace TAV
