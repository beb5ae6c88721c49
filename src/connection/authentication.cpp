// The login exchange on one side's freshly connected socket.
#include <string.h>

#include "outcome/codes.h"
#include "outcome/report.h"
#include "connection/connection.h"
#include "platform/platform.h"
#include "wire_bytes.h"
#include "wire/header.h"
#include "body_layouts.h"

namespace tavms {

// Logs the client in on one side's connected socket. authenticate() has buildLogin() set a header
// and a client record encrypted with the request id from that header, lets exchangeLogin() send
// both and receive the answer, and hands the statuses, client record and tail word to
// _TavMs_fixSide(). The local address is looked up once per LocalAddress object, so logins that
// are given the same object share the result. A step that fails ends the login with -1 after a
// report.
struct LoginRequest {
    unsigned char head[header::kSize];
    unsigned char body[clientInfo::kSize];  // encoded with the request id
};

// exchangeLogin() clears this before it sends anything, so after a failed send or a refused
// response header the statuses and the tail word are zero, as is the record of the side that was
// not asked.
struct LoginAnswer {
    // Only the record of the side that answered is filled.
    unsigned char clientRecords[2][loginResponse::kClientRecordSize];
    int statusX;  // the masked PC statuses
    int statusY;
    int tailWord;
};

} // namespace tavms

namespace TAV {
namespace MTL {

namespace {

constexpr const char kAuthentication[] = TAVMS_FUNCTION(_TavMs_authentication);

namespace p = tavms::platform;
namespace info = tavms::clientInfo;
namespace answerAt = tavms::loginResponse;

// The client-information record: who the client is and how it connects.
void fillClientInfo(unsigned char *record, uint32_t localAddress,
                    int reqConnectType, const _GUID &clientID,
                    unsigned char connectType,
                    const TAV::R01::App::_TavAccountInfo &account) {
    // Cleared first so that a byte no field below covers is zero and not leftover stack content.
    memset(record, 0, info::kSize);
    memcpy(record + info::kLocalAddress, &localAddress, sizeof localAddress);  // network order
    // The port goes in low byte first, unlike the address above, which is already in network
    // order: a port of 0x1234 would be stored as 34 12.
    record[info::kPort] = static_cast<unsigned char>(tavms::kServerPort);
    record[info::kPort + 1] = static_cast<unsigned char>(tavms::kServerPort >> 8);
    tavms::writeLE32(record + info::kFixedWord1, info::kFixedWordValue);
    // The cast keeps the bit pattern, so a negative value such as -1 is written as four FF bytes.
    tavms::writeLE32(record + info::kReqConnectType, unsigned(reqConnectType));
    memcpy(record + info::kClientId, &clientID, sizeof clientID);
    tavms::writeLE32(record + info::kFixedWord2, info::kFixedWordValue);
    record[info::kConnectType] = connectType;
    // The account is copied as it lies in memory, so a change to the layout of its struct changes
    // the record that is sent.
    memcpy(record + info::kAccount, &account, sizeof account);
}

// The local host's first IPv4 address, in network order, looked up now
// unless it has been already; -1 after the report when the host name or its
// address is not known.
int findLocalAddress(tavms::LocalAddress &local, uint32_t &address,
                     TAV::ErrCode &err) {
    // A failed lookup counts as done too, so a later login with the same object reports the
    // failure again without a new lookup.
    if (!local.lookedUp) {
        tavms::lookUpLocalAddress(local);
    }
    // Tested before the address result, which lookUpLocalAddress() sets only when the host name
    // was found.
    if (local.nameResult != 0) {
        return tavms::fail(kAuthentication, __LINE__, err, tavms::kInternal);
    }
    TAVMS_TRACE(kAuthentication, "localhost=[%s]\n", local.name);
    if (local.addressResult != 0) {
        return tavms::fail(kAuthentication, __LINE__, err, tavms::kInternal);
    }
    address = local.address;
    TAVMS_TRACE(kAuthentication, "getaddrinfo SUCCESS.\n");
    TAVMS_TRACE(kAuthentication, "IP=[0x%x]\n", address);
    return 0;
}

// Reads the PC statuses and the tail word out of a login response.
void readAnswer(const unsigned char *response, int side, int *pcStatus,
                tavms::LoginAnswer &answer) {
    memcpy(answer.clientRecords[side], response + answerAt::kClientRecord,
           answerAt::kClientRecordSize);
    // One side's answer carries the statuses of both: index 0 is X and index 1 is Y, whichever
    // `side` answered. The caller gets the unmasked values here, while the masked ones go into
    // `answer` for the choice of side.
    pcStatus[0] = int(tavms::readLE32(response + answerAt::kStatusX));
    pcStatus[1] = int(tavms::readLE32(response + answerAt::kStatusY));
    answer.tailWord = int(tavms::readLE32(response + answerAt::kTailWord));
    answer.statusX = pcStatus[0] & tavms::pcStatus::kMask;
    answer.statusY = pcStatus[1] & tavms::pcStatus::kMask;
    TAVMS_INFO(kAuthentication,
               "PC status X-Side Original=[0x%08x], Masked=[0x%02x], "
               "Y-Side Original=[0x%08x], Masked=[0x%02x]",
               unsigned(pcStatus[0]), unsigned(answer.statusX),
               unsigned(pcStatus[1]), unsigned(answer.statusY));
}

} // namespace

} // namespace MTL
} // namespace TAV

// Only looks: what it finds, or fails to find, is reported by the login
// that reads it.
void tavms::lookUpLocalAddress(LocalAddress &local) {
    local.lookedUp = true;
    local.nameResult = platform::sys.hostName(local.name, sizeof local.name);
    if (local.nameResult == 0) {
        local.addressResult = platform::sys.hostAddress(local.name, &local.address);
    }
}

namespace TAV {
namespace MTL {

// Fills `request` or returns -1 after a report; nothing is sent from here. `side` is used only in
// the trace and does not affect what the request contains.
int TavMsConnection::buildLogin(TavMsAccess &self, int side,
                                int reqConnectType, unsigned char connectType,
                                const TAV::R01::App::_TavAccountInfo &account,
                                tavms::LocalAddress &local,
                                tavms::LoginRequest &request,
                                TAV::ErrCode &err) {
    if (TavMsAccess::_TavMsSetHeader(request.head, nullptr, tavms::command::kLogin, 0, 0, 0,
                                     info::kSize, 0, err) != 0) {
        return tavms::fail(kAuthentication, __LINE__, err, tavms::kKeepCode,
                           "_TavMsSetHeader()");
    }
    uint32_t address = 0;
    // findLocalAddress() has already recorded and reported the failure, so it is only passed on.
    if (findLocalAddress(local, address, err) != 0) {
        return -1;
    }
    unsigned char record[info::kSize];
    fillClientInfo(record, address, reqConnectType, self._clientID, connectType,
                   account);
    TAVMS_TRACE(kAuthentication, "tavMslClientInfo.reqConnectType=[%d]\n",
                reqConnectType);
    TAVMS_TRACE(kAuthentication, "tavMslClientInfo.clientID=[%s]\n",
                self._TavMs_guidText(&self._clientID));
    // The id is read out of the header just built, so the header has to be set before the record
    // is encrypted.
    const unsigned char *requestId = request.head + tavms::header::kRequestId;
    if (TavMsAccess::_TavMs_encrypt(record, request.body, info::kSize,
                                    requestId) != 0) {
        // The encryption is given no TAV::ErrCode, so its failure is recorded here and not kept
        // with kKeepCode as for the header.
        return tavms::fail(kAuthentication, __LINE__, err, tavms::kInternal);
    }
    TAVMS_TRACE(kAuthentication, "_TavMs_encrypt SUCCESS.\n");
    TAVMS_TRACE(kAuthentication, "retTarget=[%d] sndHead.requestID=[%s]\n",
                side,
                self._TavMs_guidText(reinterpret_cast<const _GUID *>(requestId)));
    return 0;
}

// Sends the header and the body, then receives the header and the body, each only while the step
// before did not return -1, and returns the last result. `pcStatus` is written only once the
// response header has been accepted; after an earlier failure it keeps the caller's values.
int TavMsConnection::exchangeLogin(TavMsAccess &self, int side,
                                   TavMsSocket sock,
                                   const tavms::LoginRequest &request,
                                   int *pcStatus, tavms::LoginAnswer &answer,
                                   TAV::ErrCode &err) {
    memset(&answer, 0, sizeof answer);
    int result = self._TavMs_snd(sock, request.head, tavms::header::kSize, err,
                                 tavms::kNormalRequest);
    if (result != -1) {
        result = self._TavMs_snd(sock, request.body, info::kSize, err,
                                 tavms::kNormalRequest);
        TAVMS_TRACE(kAuthentication, "_TavMs_snd resultXY[%d]=[%d]\n", side, result);
    }
    unsigned char rcvHead[tavms::header::kSize];
    if (result != -1) {
        result = self._TavMs_commnHeadRcv(sock, rcvHead, tavms::command::kLogin,
                                           answerAt::kSize, tavms::kCheckDataSize, err);
        TAVMS_TRACE(kAuthentication, "_TavMs_commnHeadRcv resultXY[%d]=[%d]\n",
                    side, result);
    }
    if (result != -1) {
        unsigned char response[answerAt::kSize];
        // Needed because the buffer is read even when the receive below fails; without it,
        // leftover stack bytes would be taken for statuses.
        memset(response, 0, sizeof response);
        result = self._TavMs_rcv(sock, response, answerAt::kSize, err,
                                 tavms::kNormalRequest);
        TAVMS_TRACE(kAuthentication, "_TavMs_rcv resultXY[%d]=[%d]\n", side, result);
        // A body that did not arrive reads as zeros.
        readAnswer(response, side, pcStatus, answer);
    }
    return result;
}

// A login of its own looks the local address up itself.
int TavMsAccess::_TavMs_authentication(
    int retTarget, int reqConnectType, unsigned char connectType,
    unsigned char maintenanceType,
    TAV::R01::App::_TavAccountInfo const &accountInfo, int &side,
    int &clientWord, int *resultXY, TavMsSocket *sockets, int &tailWord,
    int *pcStatus, TAV::ErrCode &err) {
    tavms::LocalAddress local;
    return TavMsConnection::authenticate(*this, local, retTarget, reqConnectType,
                                         connectType, maintenanceType,
                                         accountInfo, side, clientWord,
                                         resultXY, sockets, tailWord, pcStatus,
                                         err);
}

// `retTarget` indexes arrays of two and so must be 0 or 1; the other side's entry in `resultXY` is
// left as it was. When building the login fails, `side`, `resultXY` and `pcStatus` are untouched.
// When the exchange fails, `side` becomes -1 and _TavMs_fixSide() is not called.
int TavMsConnection::authenticate(
    TavMsAccess &self, tavms::LocalAddress &local, int retTarget,
    int reqConnectType, unsigned char connectType, unsigned char maintenanceType,
    const TAV::R01::App::_TavAccountInfo &account, int &side, int &clientWord,
    int *resultXY, TavMsSocket *sockets, int &tailWord, int *pcStatus,
    TAV::ErrCode &err) {
    static_assert(answerAt::kClientRecordSize == TavMsAccess::CLIENT_RECORD_SIZE,
                  "the object keeps whole client records");
    tavms::LoginRequest request;
    if (buildLogin(self, retTarget, reqConnectType, connectType, account, local,
                   request, err) != 0) {
        return -1;
    }
    tavms::LoginAnswer answer;
    int &result = resultXY[retTarget];
    result = exchangeLogin(self, retTarget, sockets[retTarget], request,
                           pcStatus, answer, err);
    TAVMS_TRACE(kAuthentication, "conect=[%d] mainte=[%d]\n",
                self._connectData.connectType, self._connectData.maintenanceType);
    TAVMS_TRACE(kAuthentication, "resultXY[0]=[%d]\n", resultXY[0]);
    TAVMS_TRACE(kAuthentication, "resultXY[1]=[%d]\n", resultXY[1]);
    if (result == -1) {
        side = -1;
        // A failure of this library that the exchange has already recorded is kept; kNoConnection
        // goes in when `err` still holds success.
        return tavms::fail(kAuthentication, __LINE__, err, tavms::kNoConnection);
    }
    side = retTarget;
    if (self._TavMs_fixSide(connectType, maintenanceType, answer.statusX,
                            answer.statusY, sockets, answer.clientRecords,
                            answer.tailWord, side, clientWord, tailWord,
                            err) != 0) {
        return tavms::fail(kAuthentication, __LINE__, err, tavms::kKeepCode,
                           "_TavMs_fixSide()");
    }
    return 0;
}

} // namespace MTL
} // namespace TAV
