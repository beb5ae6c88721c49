// Ending the connection, and re-establishing it with the remembered
// arguments.
#include "access/internal.h"

namespace TAV {
namespace MTL {

namespace {
constexpr const char kDisconnect[] = "TAV::MTL::TavMsAccess::disconnect";
constexpr const char kReconnect[] = "TAV::MTL::TavMsAccess::reconnect";
namespace p = tavms::platform;
} // namespace

// Closes the kept socket and ends the socket library of a connected object;
// failures are recorded and reported, and the object ends not connected.
void TavMsInternal::closeConnection(TavMsAccess &self, TAV::ErrCode &err) {
    if (self._socket != p::kInvalidSocket && p::sys.socketClose(self._socket) != 0) {
        tavms::setCode(err, tavms::kInternal);
        TAVMS_ERROR(kDisconnect, err, "");
    }
    if (p::sys.netCleanup() != 0) {
        tavms::setCode(err, tavms::kNoConnection);
        TAVMS_ERROR(kDisconnect, err, "");
    }
    self._connectStat = 0;
}

int TavMsAccess::disconnect(TAV::ErrCode &err) {
    err.code = tavms::kSuccess;
    if (_hSem == nullptr || p::sys.semaphoreWait(_hSem) != 0) {
        tavms::setCode(err, tavms::kInternal);
        TAVMS_ERROR(kDisconnect, err, "");
        // Marked not connected all the same, so the connection is closed
        // rather than lost. No request can be on the wire meanwhile: every
        // request fails on the same semaphore.
        if (_connectStat == 1) {
            TavMsInternal::closeConnection(*this, err);
        }
        _connectStat = 0;
        return -1;
    }
    if (_connectStat == 0) {
        tavms::setCode(err, tavms::kNoConnection);
        TAVMS_ERROR(kDisconnect, err, "");
        p::sys.semaphoreRelease(_hSem);
        return -1;
    }
    TavMsInternal::closeConnection(*this, err);
    if (p::sys.semaphoreRelease(_hSem) != 0) {
        tavms::setCode(err, tavms::kInternal);
        TAVMS_ERROR(kDisconnect, err, "");
        return -1;
    }
    if (err.code != tavms::kSuccess) {
        TAVMS_ERROR(kDisconnect, err, "");
        return -1;
    }
    return 0;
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
        disconnect(err);
        tavms::setCode(err, tavms::kClientWordChanged);
        connectStatus = 2;
        TAVMS_ERROR(kReconnect, err, "");
        return -1;
    }
    if (comparable && _tailWord != previousTailWord) {
        disconnect(err);
        tavms::setCode(err, tavms::kTailWordChanged);
        connectStatus = 2;
        TAVMS_ERROR(kReconnect, err, "");
        return -1;
    }
    if (err.code != tavms::kSuccess) {
        TAVMS_ERROR(kReconnect, err, "");
        return -1;
    }
    return 0;
}

} // namespace MTL
} // namespace TAV
