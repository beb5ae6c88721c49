// One request/response exchange on the chosen side's socket: the request
// type its command chooses, once, for every transfer of the exchange; the
// request (header, then the body, encoded where asked); the response
// (header, checked, then the body).
#include "outcome/codes.h"
#include "outcome/connect_state.h"
#include "outcome/report.h"
#include "wire_bytes.h"
#include "wire/header.h"
#include "wire/transfer.h"

namespace TAV {
namespace MTL {

namespace {

constexpr const char kCommonSndRcv[] = TAVMS_FUNCTION(_TavMs_commonSndRcv);
constexpr const char kCommnHeadRcv[] = TAVMS_FUNCTION(_TavMs_commnHeadRcv);

// A response header that has arrived must answer the command and, when
// `checkSize` asks, announce the body length expected; the server's verdict
// then becomes the request's code. 0, or -1 after the report.
int checkResponseHeader(const unsigned char *rcvHead, unsigned char commandType,
                        int rcvDataSize, int checkSize, TAV::ErrCode &err) {
    namespace h = tavms::header;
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

// Receives a response header on the deadlines of `reqType` and checks it.
// 0, or -1 after the report.
int receiveResponseHeader(int connectStat, const TAV::R01::App::TAVMTLTUNEPARAM &tune,
                          TavMsSocket sock, unsigned char *rcvHead,
                          unsigned char commandType, int reqType, int rcvDataSize,
                          int checkSize, TAV::ErrCode &err) {
    if (tavms::receiveHeader(connectStat, tune, sock, rcvHead, tavms::header::kSize,
                             reqType, err) != 0) {
        return tavms::fail(kCommnHeadRcv, __LINE__, err, tavms::kKeepCode, "_TavMs_rcv()");
    }
    return checkResponseHeader(rcvHead, commandType, rcvDataSize, checkSize, err);
}

} // namespace

int TavMsAccess::_TavMs_SetConnectStat(int &connectStatus, TAV::ErrCode &err) {
    if (_connectStat == tavms::kObjectConnected) {
        connectStatus = tavms::kStatusConnected;
        return 0;
    }
    connectStatus = tavms::kStatusNotConnected;
    return tavms::fail(TAVMS_FUNCTION(_TavMs_SetConnectStat), __LINE__, err,
                       tavms::kNotConnected);
}

int TavMsAccess::_TavMs_getReqType(int commandType, int &reqType,
                                   TAV::ErrCode &err) {
    namespace c = tavms::command;
    const unsigned type = static_cast<unsigned char>(commandType);
    if (type == c::kLogin || (type >= c::kFirstNormal && type <= c::kLastNormal)) {
        reqType = tavms::kNormalRequest;
        return 0;
    }
    if (type >= c::kFirstDivided && type <= c::kLastDivided) {
        reqType = tavms::kDividedRequest;
        return 0;
    }
    return tavms::fail(TAVMS_FUNCTION(_TavMs_getReqType), __LINE__, err, tavms::kInternal);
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
    if (receiveResponseHeader(_connectStat, _tuneParam, _socket, rcvHead, commandType,
                              reqType, rcvDataSize, tavms::kCheckDataSize, err) != 0) {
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
    int reqType = 0;
    if (_TavMs_getReqType(commandType, reqType, err) != 0) {
        return tavms::fail(kCommnHeadRcv, __LINE__, err, tavms::kKeepCode, "_TavMs_getReqType()");
    }
    return receiveResponseHeader(_connectStat, _tuneParam, sock, rcvHead, commandType,
                                 reqType, rcvDataSize, checkSize, err);
}

} // namespace MTL
} // namespace TAV
