// The access object: construction, destruction, the null-pointer check and
// the release of buffers handed to the caller.
#include <stdarg.h>
#include <string.h>

#include "access/internal.h"
#include "connection/side_table.h"

namespace TAV {
namespace MTL {

namespace {
constexpr const char kChkParamNull[] =
    "TAV::MTL::TavMsAccess::_TavMs_chkParamNull";
constexpr const char kFreeData[] = "TAV::MTL::TavMsAccess::freeData";
constexpr int kMaxCheckedPointers = 99;
} // namespace

TavMsAccess::TavMsAccess(_GUID clientID) {
    memset(&_sideTable, 0, sizeof _sideTable);
    for (int row = 0; row < SIDE_TABLE_ROWS; ++row) {
        const tavms::SideRow &r = tavms::kSideRows[row];
        _sideTable.key[row].connectType = r.connectType;
        _sideTable.key[row].maintenanceType = r.maintenanceType;
        _sideTable.key[row].pcStatusAlpha[0] = r.statusX;
        _sideTable.key[row].pcStatusAlpha[1] = r.statusY;
        _sideTable.side[row] = r.side;
    }
    _hSem = tavms::platform::sys.semaphoreOpen(tavms::platform::semaphoreName);
    _connectStat = 0;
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
    if (_connectStat == 1) {
        TAV::ErrCode err;
        disconnect(err);
    }
    if (_hSem != nullptr) {
        tavms::platform::sys.semaphoreClose(_hSem);
    }
}

int TavMsAccess::_TavMs_chkParamNull(int *ParamNum, ...) {
    *ParamNum = 0;
    va_list args;
    va_start(args, ParamNum);
    int result = -1;
    int n = 1;
    for (; n <= kMaxCheckedPointers; ++n) {
        void *p = va_arg(args, void *);
        if (p == nullptr) {
            TAVMS_ERROR_NOCODE(kChkParamNull, "va_arg( p, void* ) is NULL.");
            *ParamNum = n + 1;
            break;
        }
        if (p == static_cast<void *>(&_paramListEnd)) {
            TAVMS_TRACE(kChkParamNull, "%s", "");
            result = 0;
            break;
        }
    }
    va_end(args);
    if (n > kMaxCheckedPointers) {
        TAVMS_ERROR_NOCODE(kChkParamNull, "Param check failed.");
        *ParamNum = 101;
    }
    return result;
}

int TavMsAccess::freeData(void **data, TAV::ErrCode &err) {
    err.code = tavms::kSuccess;
    int paramNum = 0;
    // A null `data` is refused like a null buffer: there is nothing to free
    // and nothing to clear.
    if (data == nullptr ||
        _TavMs_chkParamNull(&paramNum, *data, &_paramListEnd) != 0) {
        TAVMS_TRACE(kFreeData, "NULL ParamNum=[%d]\n", data ? paramNum : 1);
        tavms::setCode(err, tavms::kBadArgument);
        TAVMS_ERROR(kFreeData, err, "%s", "");
        return -1;
    }
    tavms::platform::sys.memFree(*data);
    *data = nullptr;
    return 0;
}

} // namespace MTL
} // namespace TAV
