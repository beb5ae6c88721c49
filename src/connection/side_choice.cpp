// Rounding the two PC statuses by mode and choosing the side from the table.
#include "outcome/codes.h"
#include "outcome/report.h"
#include "connection/side_table.h"
#include "wire_bytes.h"
#include "body_layouts.h"

namespace TAV {
namespace MTL {

namespace {

// Reduces the two PC statuses to values the side table's keys can hold, then looks the side up.
// _TavMs_fixSide has _TavMs_roundCurrentPcStatus store the rounded pair in _connectData, then
// scans _sideTable for a row equal to _connectData in all four key fields. A match delivers that
// side's socket and words; without one, side becomes -1 and the mode decides the error code. The
// scan reads connectType and maintenanceType from _connectData, not from the arguments, so the
// caller must have filled them in beforehand.
constexpr const char kRound[] = TAVMS_FUNCTION(_TavMs_roundCurrentPcStatus);
constexpr const char kFixSide[] = TAVMS_FUNCTION(_TavMs_fixSide);

using tavms::pcStatus::kLeftOut;
using tavms::pcStatus::kNotQualified;

bool isActive(int s) {
    return s == tavms::pcStatus::kActive || s == tavms::pcStatus::kActiveAlternate;
}
bool isActiveOrStandby(int s) { return isActive(s) || s == tavms::pcStatus::kStandby; }
bool isStopped(int s) {
    return s == tavms::pcStatus::kStopped || s == tavms::pcStatus::kStoppedAlternate;
}

// The two active codes stay distinct, because the table has separate rows for each.
int keepActive(int s) { return isActive(s) ? s : kNotQualified; }


} // namespace

void TavMsAccess::_TavMs_roundCurrentPcStatus(unsigned char connectType,
                                              unsigned char maintenanceType,
                                              int side, int statusX,
                                              int statusY) {
    TAVMS_INFO(kRound,
               "_TavMs_roundCurrentPcStatus() PC status X-Side=[0x%x], "
               "Y-Side=[0x%x], side=%d",
               statusX, statusY, side);
    int *alpha = _connectData.pcStatusAlpha;
    if (connectType == 0) {
        // The table's rows for connect type 0 all carry maintenance type 0, so any other value
        // left here would match nothing. Statuses (kActive, kStandby) become (kActive,
        // kNotQualified) and choose side 0; two active sides match no row.
        _connectData.maintenanceType = 0;
        alpha[0] = keepActive(statusX);
        alpha[1] = keepActive(statusY);
    } else if (maintenanceType == 0) {
        alpha[0] = statusX;
        alpha[1] = kLeftOut;
    } else if (maintenanceType == 1) {
        alpha[0] = kLeftOut;
        alpha[1] = statusY;
    } else if (maintenanceType == 2) {
        // Here side is an input and must be 0 or 1, since it indexes alpha. With side 1 and
        // statusY kStandby the pair becomes (kNotQualified, kStandby), whose row gives side 1.
        const int own = side == 0 ? statusX : statusY;
        alpha[side] = isActiveOrStandby(own) ? own : kNotQualified;
        alpha[1 - side] = kNotQualified;
    } else {
        alpha[0] = keepActive(statusX);
        alpha[1] = keepActive(statusY);
    }
    TAVMS_INFO(kRound,
               "_TavMs_roundCurrentPcStatus() _connectData connectType=%d, "
               "maintenanceType=%d, pcStatusAlpha[X]=0x%x, "
               "pcStatusAlpha[Y]=[0x%x]",
               _connectData.connectType, _connectData.maintenanceType,
               alpha[0], alpha[1]);
}

int TavMsAccess::_TavMs_fixSide(unsigned char connectType,
                                unsigned char maintenanceType, int statusX,
                                int statusY, TavMsSocket *sockets,
                                unsigned char (*clientRecords)[CLIENT_RECORD_SIZE],
                                int responseTailWord, int &side,
                                int &clientWord, int &tailWord,
                                TAV::ErrCode &err) {
    _TavMs_roundCurrentPcStatus(connectType, maintenanceType, side, statusX,
                                statusY);
    for (int row = 0; row < SIDE_TABLE_ROWS; ++row) {
        const ConnectData &key = _sideTable.key[row];
        if (key.connectType != _connectData.connectType ||
            key.maintenanceType != _connectData.maintenanceType ||
            key.pcStatusAlpha[0] != _connectData.pcStatusAlpha[0] ||
            key.pcStatusAlpha[1] != _connectData.pcStatusAlpha[1]) {
            continue;
        }
        TAVMS_TRACE(kFixSide, "Find Table iCnt=[%d]\n", row);
        side = _sideTable.side[row];
        TAVMS_TRACE(kFixSide, "side=[%d]\n", side);
        // Only the chosen socket is kept in the object; the other one is neither stored nor closed
        // here.
        _socket = sockets[side];
        const unsigned char *record = clientRecords[side];
        clientWord = int(tavms::readLE32(record + tavms::clientRecord::kClientWord));
        tailWord = responseTailWord;
        return 0;
    }
    side = -1;
    unsigned long long code = tavms::kNoSide;
    if (connectType == 0 || maintenanceType == 3) {
        // Forced over any code held, except the server's busy code 7.
        if (err.code != tavms::kServerBusy) {
            tavms::forceCode(err, tavms::kNoSideForced);
        }
        code = tavms::kKeepCode;
    } else if (maintenanceType != 2) {
        // The raw status of the one side this mode looks at tells a stopped PC from other misses:
        // maintenance type 1 with a stopped statusY yields kSideStopped.
        const int own = maintenanceType == 0 ? statusX : statusY;
        code = isStopped(own) ? tavms::kSideStopped : tavms::kNoSide;
    }
    return tavms::fail(kFixSide, __LINE__, err, code, "side=[%d]\n", side);
}

} // namespace MTL
} // namespace TAV
