// One request/response exchange on the chosen side's socket.
#include "outcome/codes.h"
#include "outcome/connect_state.h"
#include "outcome/report.h"
#include "wire_bytes.h"
#include "wire/header.h"
#include "wire/transfer.h"

namespace TAV {
namespace MTL {

namespace {
constexpr const char kSetConnectStat[] = TAVMS_FUNCTION(_TavMs_SetConnectStat);
constexpr const char kCommonSndRcv[] = TAVMS_FUNCTION(_TavMs_commonSndRcv);
constexpr const char kCommnHeadRcv[] = TAVMS_FUNCTION(_TavMs_commnHeadRcv);
} // namespace

int TavMsAccess::_TavMs_SetConnectStat(int &connectStatus, TAV::ErrCode &err) {
    if (_connectStat == tavms::kObjectConnected) {
        connectStatus = tavms::kStatusConnected;
        return 0;
    }
    connectStatus = tavms::kStatusNotConnected;
    return tavms::fail(kSetConnectStat, __LINE__, err, tavms::kNotConnected);
}

int TavMsAccess::_TavMs_commonSndRcv(
    unsigned char *sndHead, unsigned char *rcvHead,
    const unsigned char *requestID, unsigned char commandType,
    unsigned char cancelFlag, unsigned int partNo, unsigned int lastPartNo,
    unsigned int dataSize, unsigned int addDataSize, const void *sndData,
    void *encData, int rcvDataSize, void *rcvData, int &connectStatus,
    TAV::ErrCode &err) {
    TAVMS_TRACE(kCommonSndRcv, "commandType=[%d]\n", commandType);
    if (_TavMs_SetConnectStat(connectStatus, err) != 0) {
        return tavms::fail(kCommonSndRcv, __LINE__, err, tavms::kKeepCode, "_TavMs_SetConnectStat()");
    }
    int reqType = 0;
    if (_TavMs_getReqType(commandType, reqType, err) != 0) {
        return tavms::fail(kCommonSndRcv, __LINE__, err, tavms::kKeepCode, "_TavMs_getReqType()");
    }
    if (_TavMsSetHeader(sndHead, requestID, commandType, cancelFlag, partNo,
                        lastPartNo, dataSize, addDataSize, err) != 0) {
        return tavms::fail(kCommonSndRcv, __LINE__, err, tavms::kKeepCode, "_TavMsSetHeader()");
    }
    if (_TavMs_snd(_socket, sndHead, tavms::header::kSize, err, reqType) != 0) {
        return tavms::fail(kCommonSndRcv, __LINE__, err, tavms::kKeepCode, "_TavMs_snd()");
    }
    const void *body = sndData;
    if (encData != nullptr) {
        if (_TavMs_encrypt(static_cast<const unsigned char *>(sndData),
                           static_cast<unsigned char *>(encData), int(dataSize),
                           sndHead + tavms::header::kRequestId) != 0) {
            return tavms::fail(kCommonSndRcv, __LINE__, err, tavms::kInternal);
        }
        body = encData;
    }
    if (dataSize != 0 && _TavMs_snd(_socket, body, int(dataSize), err, reqType) != 0) {
        return tavms::fail(kCommonSndRcv, __LINE__, err, tavms::kKeepCode, "_TavMs_snd()");
    }
    if (rcvHead == nullptr) {
        return 0;
    }
    if (_TavMs_commnHeadRcv(_socket, rcvHead, commandType, rcvDataSize,
                            tavms::kCheckDataSize, err) != 0) {
        return tavms::fail(kCommonSndRcv, __LINE__, err, tavms::kKeepCode, "_TavMs_commnHeadRcv()");
    }
    if (rcvDataSize == 0) {
        return 0;
    }
    TAVMS_TRACE(kCommonSndRcv, "Rcv Data\n");
    if (_TavMs_rcv(_socket, rcvData, rcvDataSize, err, reqType) != 0) {
        return tavms::fail(kCommonSndRcv, __LINE__, err, tavms::kKeepCode, "_TavMs_rcv()");
    }
    return 0;
}

int TavMsAccess::_TavMs_commnHeadRcv(TavMsSocket sock, unsigned char *rcvHead,
                                     unsigned char commandType, int rcvDataSize,
                                     int checkSize, TAV::ErrCode &err) {
    namespace h = tavms::header;
    int reqType = 0;
    if (_TavMs_getReqType(commandType, reqType, err) != 0) {
        return tavms::fail(kCommnHeadRcv, __LINE__, err, tavms::kKeepCode, "_TavMs_getReqType()");
    }
    if (tavms::receiveHeader(_connectStat, _tuneParam, sock, rcvHead, h::kSize,
                             reqType, err) != 0) {
        return tavms::fail(kCommnHeadRcv, __LINE__, err, tavms::kKeepCode, "_TavMs_rcv()");
    }
    if (rcvHead[h::kCommandType] != commandType) {
        // Reported twice, the second time with an empty message.
        tavms::fail(kCommnHeadRcv, __LINE__, err, tavms::kInternal,
                    "Command Type is not collect. expected=%d, actual=%d",
                    commandType, rcvHead[h::kCommandType]);
        return tavms::fail(kCommnHeadRcv, __LINE__, err, tavms::kKeepCode);
    }
    const int dataSize = int(tavms::readLE32(rcvHead + h::kDataSize));
    TAVMS_TRACE(kCommnHeadRcv, "rcvDataSize=[%d] rcvHead->dataSize=[%d]\n",
                rcvDataSize, dataSize);
    if (checkSize == tavms::kCheckDataSize && dataSize != rcvDataSize) {
        return tavms::fail(kCommnHeadRcv, __LINE__, err, tavms::kInternal,
                           "Receive data size is not collect. expected=%d, actual=%d",
                           rcvDataSize, dataSize);
    }
    if (err.code != tavms::kSuccess) {
        TAVMS_ERROR_EMPTY(kCommnHeadRcv, err);
    }
    tavms::takeServerCode(err, tavms::readLE64(rcvHead + h::kErrorCode));
    if (err.code != tavms::kSuccess) {
        TAVMS_ERROR_EMPTY(kCommnHeadRcv, err);
    }
    return 0;
}

} // namespace MTL
} // namespace TAV
