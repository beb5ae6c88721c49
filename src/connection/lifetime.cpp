// The object's life: a new object holds the side table and the request
// semaphore and is not connected; destruction ends a connection still open.
#include <string.h>

#include "outcome/codes.h"
#include "outcome/connect_state.h"
#include "connection/side_table.h"
#include "platform/platform.h"

namespace TAV {
namespace MTL {

TavMsAccess::TavMsAccess(_GUID clientID) {
    tavms::fillSideTable(_sideTable);
    _hSem = tavms::platform::sys.semaphoreOpen(tavms::platform::semaphoreName);
    _connectStat = tavms::kObjectDisconnected;
    _socket = tavms::platform::kInvalidSocket;
    _clientWord = 0;
    _tailWord = 0;
    _connectType = 0;
    _reqConnectType = 0;
    _maintenanceType = 0;
    memset(_ipAddress, 0, sizeof _ipAddress);
    memset(&_accountInfo, 0, sizeof _accountInfo);
    memset(&_tuneParam, 0, sizeof _tuneParam);
    memset(&_connectData, 0, sizeof _connectData);
    memset(_sideAddr, 0, sizeof _sideAddr);
    _clientID = clientID;
    _connectedBefore = false;
}

TavMsAccess::~TavMsAccess() {
    if (_connectStat == tavms::kObjectConnected) {
        TAV::ErrCode err;
        disconnect(err);
    }
    if (_hSem != nullptr) {
        tavms::platform::sys.semaphoreClose(_hSem);
    }
}

} // namespace MTL
} // namespace TAV
