// The login exchange on one side's freshly connected socket.
#include <string.h>

#include "access/internal.h"
#include "connection/connection.h"
#include "wire/header.h"

namespace TAV {
namespace MTL {

namespace {

constexpr const char kAuthentication[] =
    "TAV::MTL::TavMsAccess::_TavMs_authentication";

constexpr int kClientInfoSize = 572;
constexpr int kResponseSize = 584;
constexpr int kAccountOffset = 37;

// The client-information record: who the client is and how it connects.
void fillClientInfo(unsigned char *info, uint32_t localAddress,
                    int reqConnectType, const _GUID &clientID,
                    unsigned char connectType,
                    const TAV::R01::App::_TavAccountInfo &account) {
    memset(info, 0, kClientInfoSize);
    memcpy(info, &localAddress, 4);  // already in network order
    info[4] = static_cast<unsigned char>(tavms::kServerPort & 0xFF);
    info[5] = static_cast<unsigned char>(tavms::kServerPort >> 8);
    tavms::writeLE32(info + 8, 1);
    tavms::writeLE32(info + 12, unsigned(reqConnectType));
    memcpy(info + 16, &clientID, 16);
    tavms::writeLE32(info + 32, 1);
    info[36] = connectType;
    memcpy(info + kAccountOffset, &account, sizeof account);
}

} // namespace

int TavMsAccess::_TavMs_authentication(
    int retTarget, int reqConnectType, unsigned char connectType,
    unsigned char maintenanceType,
    TAV::R01::App::_TavAccountInfo const &accountInfo, int &side,
    int &clientWord, int *resultXY, TavMsSocket *sockets, int &tailWord,
    int *pcStatus, TAV::ErrCode &err) {
    namespace p = tavms::platform;
    unsigned char sndHead[tavms::header::kSize];
    if (_TavMsSetHeader(sndHead, nullptr, 1, 0, 0, 0, kClientInfoSize, 0, err) != 0) {
        TAVMS_ERROR(kAuthentication, err, "_TavMsSetHeader()");
        return -1;
    }
    char hostName[64];
    if (p::sys.hostName(hostName, sizeof hostName) != 0) {
        tavms::setCode(err, tavms::kInternal);
        TAVMS_ERROR(kAuthentication, err, "");
        return -1;
    }
    TAVMS_TRACE(kAuthentication, "localhost=[%s]\n", hostName);
    uint32_t localAddress = 0;
    if (p::sys.hostAddress(hostName, &localAddress) != 0) {
        tavms::setCode(err, tavms::kInternal);
        TAVMS_ERROR(kAuthentication, err, "");
        return -1;
    }
    TAVMS_TRACE(kAuthentication, "getaddrinfo SUCCESS.\n");
    TAVMS_TRACE(kAuthentication, "IP=[0x%x]\n", localAddress);

    unsigned char clientInfo[kClientInfoSize];
    fillClientInfo(clientInfo, localAddress, reqConnectType, _clientID,
                   connectType, accountInfo);
    TAVMS_TRACE(kAuthentication, "tavMslClientInfo.reqConnectType=[%d]\n",
                reqConnectType);
    TAVMS_TRACE(kAuthentication, "tavMslClientInfo.clientID=[%s]\n",
                _TavMs_guidText(&_clientID));
    unsigned char encoded[kClientInfoSize];
    if (_TavMs_encrypt(clientInfo, encoded, kClientInfoSize,
                       sndHead + tavms::header::kRequestId) != 0) {
        tavms::setCode(err, tavms::kInternal);
        TAVMS_ERROR(kAuthentication, err, "");
        return -1;
    }
    TAVMS_TRACE(kAuthentication, "_TavMs_encrypt SUCCESS.\n");
    TAVMS_TRACE(kAuthentication, "retTarget=[%d] sndHead.requestID=[%s]\n",
                retTarget,
                _TavMs_guidText(reinterpret_cast<const _GUID *>(
                    sndHead + tavms::header::kRequestId)));

    const TavMsSocket sock = sockets[retTarget];
    int &result = resultXY[retTarget];
    result = _TavMs_snd(sock, sndHead, tavms::header::kSize, err, tavms::kNormalRequest);
    if (result != -1) {
        result = _TavMs_snd(sock, encoded, kClientInfoSize, err, tavms::kNormalRequest);
        TAVMS_TRACE(kAuthentication, "_TavMs_snd resultXY[%d]=[%d]\n", retTarget, result);
    }
    unsigned char rcvHead[tavms::header::kSize];
    if (result != -1) {
        result = _TavMs_commnHeadRcv(sock, rcvHead, 1, kResponseSize, 1, err);
        TAVMS_TRACE(kAuthentication, "_TavMs_commnHeadRcv resultXY[%d]=[%d]\n",
                    retTarget, result);
    }
    unsigned char clientRecords[2][CLIENT_RECORD_SIZE];
    memset(clientRecords, 0, sizeof clientRecords);
    int statusX = 0;
    int statusY = 0;
    int responseTail = 0;
    if (result != -1) {
        unsigned char response[kResponseSize];
        memset(response, 0, sizeof response);
        result = _TavMs_rcv(sock, response, kResponseSize, err, tavms::kNormalRequest);
        TAVMS_TRACE(kAuthentication, "_TavMs_rcv resultXY[%d]=[%d]\n", retTarget, result);
        // A body that did not arrive reads as zeros.
        memcpy(clientRecords[retTarget], response, CLIENT_RECORD_SIZE);
        pcStatus[0] = int(tavms::readLE32(response + 572));
        pcStatus[1] = int(tavms::readLE32(response + 576));
        responseTail = int(tavms::readLE32(response + 580));
        statusX = pcStatus[0] & 0xFF;
        statusY = pcStatus[1] & 0xFF;
        TAVMS_INFO(kAuthentication,
                   "PC status X-Side Original=[0x%08x], Masked=[0x%02x], "
                   "Y-Side Original=[0x%08x], Masked=[0x%02x]",
                   unsigned(pcStatus[0]), unsigned(statusX),
                   unsigned(pcStatus[1]), unsigned(statusY));
    }
    TAVMS_TRACE(kAuthentication, "conect=[%d] mainte=[%d]\n",
                _connectData.connectType, _connectData.maintenanceType);
    TAVMS_TRACE(kAuthentication, "resultXY[0]=[%d]\n", resultXY[0]);
    TAVMS_TRACE(kAuthentication, "resultXY[1]=[%d]\n", resultXY[1]);
    if (result == -1) {
        side = -1;
        tavms::setCode(err, tavms::kNoConnection);
        TAVMS_ERROR(kAuthentication, err, "");
        return -1;
    }
    side = retTarget;
    if (_TavMs_fixSide(connectType, maintenanceType, statusX, statusY, sockets,
                       clientRecords, responseTail, side, clientWord, tailWord,
                       err) != 0) {
        TAVMS_ERROR(kAuthentication, err, "_TavMs_fixSide()");
        return -1;
    }
    return 0;
}

} // namespace MTL
} // namespace TAV
