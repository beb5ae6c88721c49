// Ending the connection, and re-establishing it with the remembered
// arguments.
#include "outcome/codes.h"
#include "outcome/connect_state.h"
#include "call/frame.h"
#include "outcome/report.h"
#include "platform/platform.h"

namespace TAV {
namespace MTL {

namespace {
constexpr const char kDisconnect[] = TAVMS_FUNCTION(disconnect);
constexpr const char kReconnect[] = TAVMS_FUNCTION(reconnect);
namespace p = tavms::platform;

// Closes the kept socket and ends the socket library of a connected object;
// a failure is reported and recorded, and the close goes on all the same:
// the object ends not connected, with no socket.
void closeConnection(TavMsSocket &socket, int &connectStat, TAV::ErrCode &err) {
    if (socket != p::kInvalidSocket && p::sys.socketClose(socket) != 0) {
        tavms::fail(kDisconnect, __LINE__, err, tavms::kInternal);
    }
    socket = p::kInvalidSocket;
    if (p::sys.netCleanup() != 0) {
        tavms::fail(kDisconnect, __LINE__, err, tavms::kNoConnection);
    }
    connectStat = tavms::kObjectDisconnected;
}

} // namespace

int TavMsAccess::disconnect(TAV::ErrCode &err) {
    TavMsHold hold =
        TavMsFrame::enter(*this, err, kDisconnect, tavms::kPlainFrame, __LINE__);
    if (!hold.held()) {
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
        return tavms::fail(kDisconnect, __LINE__, err, tavms::kNoConnection);
    }
    closeConnection(_socket, _connectStat, err);
    return TavMsFrame::finish(hold, err, kDisconnect, tavms::kPlainFrame, __LINE__);
}

// Ends the connection that reconnect has just made again, because the
// server answered with other words than before.
static int refuseChangedWords(TavMsAccess &self, unsigned long long value,
                              int &connectStatus, TAV::ErrCode &err) {
    self.disconnect(err);
    connectStatus = tavms::kStatusWordsChanged;
    return tavms::fail(kReconnect, __LINE__, err, value);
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
        return tavms::fail(kReconnect, __LINE__, err, tavms::kKeepCode, "connect()");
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
        return tavms::fail(kReconnect, __LINE__, err, tavms::kKeepCode);
    }
    return 0;
}

} // namespace MTL
} // namespace TAV
