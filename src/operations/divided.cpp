// Divided transfers: guest OS backup and restore and the server log save,
// chunk by chunk under the transfer GUID that the start request's id
// becomes. The library keeps no state between the calls of a transfer.
#include <string.h>

#include "access/internal.h"
#include "wire/header.h"

namespace TAV {
namespace MTL {

namespace {

constexpr const char kStartBackup[] = "TAV::MTL::TavMsAccess::startBackupGuestOS";
constexpr const char kNextBackup[] = "TAV::MTL::TavMsAccess::nextBackupGuestOS";
constexpr const char kCancelBackup[] = "TAV::MTL::TavMsAccess::cancelBackupGuestOS";
constexpr const char kStartRestore[] = "TAV::MTL::TavMsAccess::startRestoreGuestOS";
constexpr const char kNextRestore[] = "TAV::MTL::TavMsAccess::nextRestoreGuestOS";
constexpr const char kCancelRestore[] =
    "TAV::MTL::TavMsAccess::cancelRestoreGuestOS";
constexpr const char kStartLog[] = "TAV::MTL::TavMsAccess::startSaveServerLog";
constexpr const char kNextLog[] = "TAV::MTL::TavMsAccess::nextSaveServerLog";
constexpr const char kCancelLog[] = "TAV::MTL::TavMsAccess::cancelSaveServerLog";

constexpr unsigned char kCmdStartLog = 201;
constexpr unsigned char kCmdStartRestore = 202;
constexpr unsigned char kCmdStartBackup = 203;
constexpr unsigned char kCmdLogChunk = 204;
constexpr unsigned char kCmdRestoreChunk = 205;
constexpr unsigned char kCmdBackupChunk = 206;

// TAV_MAX_RECIVE_SIZE: the largest download chunk accepted.
constexpr unsigned long long kMaxReceiveSize = 1048576;

constexpr int kBackupResponseSize = 24;
constexpr int kLogResponseSize = 48;
constexpr int kRestoreRequestSize = 48;
constexpr int kRestoreResponseSize = 4;

constexpr tavms::FrameText kStartBackupText = {
    "NULL == _hSem", "WaitForSingleObject()", "ReleaseSemaphore()",
    "MS returned errorCode"};
constexpr tavms::FrameText kNextBackupText = {
    "NULL == _hSem", "WaitForSingleObject()", "ReleaseSemaphore()", ""};
constexpr tavms::FrameText kCancelBackupText = {"", "", "ReleaseSemaphore()", ""};
constexpr tavms::FrameText kStartLogText = {"NULL == _hSem", "", "", ""};

namespace p = tavms::platform;
using Frame = TavMsInternal;

const unsigned char *bytesOf(const _GUID &guid) {
    return reinterpret_cast<const unsigned char *>(&guid);
}

TAV::R01::App::_TavDivideRequestStatus readStatus(const unsigned char *b) {
    TAV::R01::App::_TavDivideRequestStatus s;
    s.size = tavms::readLE64(b);
    s.partNo = tavms::readLE32(b + 8);
    s.lastPartNo = tavms::readLE32(b + 12);
    return s;
}

void writeStatus(unsigned char *b, const TAV::R01::App::_TavDivideRequestStatus &s) {
    tavms::writeLE64(b, s.size);
    tavms::writeLE32(b + 8, s.partNo);
    tavms::writeLE32(b + 12, s.lastPartNo);
}

} // namespace

int TavMsInternal::startTransfer(TavMsAccess &self, const char *function,
                                 const tavms::FrameText &text,
                                 unsigned char commandType, _GUID &transferID,
                                 int &connectStatus, TAV::ErrCode &err) {
    if (enter(self, err, function, text, __LINE__) != 0) {
        return -1;
    }
    unsigned char sndHead[tavms::header::kSize];
    unsigned char rcvHead[tavms::header::kSize];
    if (self._TavMs_commonSndRcv(sndHead, rcvHead, nullptr, commandType, 0, 0, 0,
                                 0, 0, nullptr, nullptr, 0, nullptr,
                                 connectStatus, err) != 0) {
        return fail(self, err, function, __LINE__, "_TavMs_commonSndRcv()");
    }
    // The request's own id names the transfer, also when the server refused.
    memcpy(&transferID, sndHead + tavms::header::kRequestId, sizeof transferID);
    return finish(self, err, function, text, __LINE__);
}

int TavMsInternal::cancelTransfer(TavMsAccess &self, const char *function,
                                  const tavms::FrameText &text,
                                  unsigned char commandType, int responseSize,
                                  bool requireLastFlag, const _GUID &transferID,
                                  int &connectStatus, TAV::ErrCode &err) {
    if (enter(self, err, function, text, __LINE__) != 0) {
        return -1;
    }
    unsigned char sndHead[tavms::header::kSize];
    unsigned char rcvHead[tavms::header::kSize];
    unsigned char discarded[kLogResponseSize];
    if (self._TavMs_commonSndRcv(sndHead, rcvHead, bytesOf(transferID),
                                 commandType, 1, 0, 0, 0, 0, nullptr, nullptr,
                                 responseSize, discarded, connectStatus,
                                 err) != 0) {
        return fail(self, err, function, __LINE__, "_TavMs_commonSndRcv()");
    }
    if (requireLastFlag && rcvHead[tavms::header::kLastFlag] == 0) {
        tavms::setCode(err, tavms::kInternal);
        TAVMS_TRACE(function, "rcvHead.dataSize=[%d]\n",
                    int(tavms::readLE32(rcvHead + tavms::header::kDataSize)));
        return fail(self, err, function, __LINE__, "");
    }
    return finish(self, err, function, text, __LINE__);
}

// Receives the chunk announced by `size` into a buffer handed to the caller.
// 0 when delivered (or when there is none); -1 after the report otherwise.
int TavMsInternal::receiveChunk(TavMsAccess &self, const char *function,
                                unsigned long long size, const char *tooLarge,
                                const char *noMemory, void **chunk,
                                TAV::ErrCode &err) {
    if (size > kMaxReceiveSize) {
        tavms::setCode(err, tavms::kInternal);
        if (tooLarge[0] != '\0') {
            TAVMS_ERROR(function, err, tooLarge, int(kMaxReceiveSize), size);
        } else {
            TAVMS_ERROR(function, err, "");
        }
        p::sys.semaphoreRelease(self._hSem);
        return -1;
    }
    if (size == 0) {
        return 0;
    }
    TAVMS_TRACE(function, "Rcv Data\n");
    *chunk = p::sys.memAlloc(size_t(size));
    if (*chunk == nullptr) {
        tavms::setCode(err, tavms::kInternal);
        return fail(self, err, function, __LINE__, noMemory);
    }
    if (self._TavMs_rcv(self._socket, *chunk, int(size), err,
                        tavms::kDividedRequest) != 0) {
        return fail(self, err, function, __LINE__, "_TavMs_rcv()");
    }
    return 0;
}

int TavMsAccess::startBackupGuestOS(_GUID &transferID, int &connectStatus,
                                    TAV::ErrCode &err) {
    return Frame::startTransfer(*this, kStartBackup, kStartBackupText,
                                kCmdStartBackup, transferID, connectStatus, err);
}

int TavMsAccess::startRestoreGuestOS(_GUID &transferID, int &connectStatus,
                                     TAV::ErrCode &err) {
    return Frame::startTransfer(*this, kStartRestore, tavms::kPlainFrame,
                                kCmdStartRestore, transferID, connectStatus, err);
}

int TavMsAccess::startSaveServerLog(_GUID &transferID, int &connectStatus,
                                    TAV::ErrCode &err) {
    return Frame::startTransfer(*this, kStartLog, kStartLogText, kCmdStartLog,
                                transferID, connectStatus, err);
}

int TavMsAccess::cancelBackupGuestOS(_GUID transferID, int &connectStatus,
                                     TAV::ErrCode &err) {
    return Frame::cancelTransfer(*this, kCancelBackup, kCancelBackupText,
                                 kCmdBackupChunk, kBackupResponseSize, false,
                                 transferID, connectStatus, err);
}

int TavMsAccess::cancelRestoreGuestOS(_GUID transferID, int &connectStatus,
                                      TAV::ErrCode &err) {
    return Frame::cancelTransfer(*this, kCancelRestore, tavms::kPlainFrame,
                                 kCmdRestoreChunk, kRestoreResponseSize, true,
                                 transferID, connectStatus, err);
}

int TavMsAccess::cancelSaveServerLog(_GUID transferID, int &connectStatus,
                                     TAV::ErrCode &err) {
    return Frame::cancelTransfer(*this, kCancelLog, tavms::kPlainFrame,
                                 kCmdLogChunk, kLogResponseSize, false,
                                 transferID, connectStatus, err);
}

int TavMsAccess::nextBackupGuestOS(_GUID transferID,
                                   TAV::R01::App::_TavDivideRequestStatus &status,
                                   int &word, void **chunk, int &connectStatus,
                                   TAV::ErrCode &err) {
    if (Frame::enter(*this, err, kNextBackup, kNextBackupText, __LINE__) != 0) {
        return -1;
    }
    int paramNum = 0;
    if (_TavMs_chkParamNull(&paramNum, chunk, &_paramListEnd) != 0) {
        return Frame::failNull(*this, err, kNextBackup, __LINE__, paramNum);
    }
    unsigned char sndHead[tavms::header::kSize];
    unsigned char rcvHead[tavms::header::kSize];
    unsigned char response[kBackupResponseSize];
    memset(response, 0, sizeof response);
    if (_TavMs_commonSndRcv(sndHead, rcvHead, bytesOf(transferID),
                            kCmdBackupChunk, 0, 0, 0, 0, 0, nullptr, nullptr,
                            kBackupResponseSize, response, connectStatus,
                            err) != 0) {
        return Frame::fail(*this, err, kNextBackup, __LINE__, "_TavMs_commonSndRcv()");
    }
    status = readStatus(response);
    word = int(tavms::readLE32(response + 16));
    if (Frame::receiveChunk(*this, kNextBackup, status.size,
                            "TAV_MAX_RECIVE_SIZE(%d Byte) < "
                            "tavDivideRequestStatus.size(%llu Byte)",
                            "malloc()", chunk, err) != 0) {
        return -1;
    }
    return Frame::finish(*this, err, kNextBackup, kNextBackupText, __LINE__);
}

int TavMsAccess::nextSaveServerLog(_GUID transferID, bool &flag,
                                   TAV::R01::App::_TavDivideRequestStatus &status,
                                   int &word, void **chunk,
                                   TAV::ErrCode *const sideCodes,
                                   int &connectStatus, TAV::ErrCode &err) {
    if (sideCodes != nullptr) {
        sideCodes[0].code = tavms::kSuccess;
        sideCodes[1].code = tavms::kSuccess;
    }
    if (Frame::enter(*this, err, kNextLog, tavms::kPlainFrame, __LINE__) != 0) {
        return -1;
    }
    int paramNum = 0;
    if (_TavMs_chkParamNull(&paramNum, chunk, sideCodes, &_paramListEnd) != 0) {
        return Frame::failNull(*this, err, kNextLog, __LINE__, paramNum);
    }
    unsigned char sndHead[tavms::header::kSize];
    unsigned char rcvHead[tavms::header::kSize];
    unsigned char response[kLogResponseSize];
    memset(response, 0, sizeof response);
    if (_TavMs_commonSndRcv(sndHead, rcvHead, bytesOf(transferID), kCmdLogChunk,
                            0, 0, 0, 0, 0, nullptr, nullptr, kLogResponseSize,
                            response, connectStatus, err) != 0) {
        tavms::errorReport(kNextLog, __LINE__, &err, "%s", "_TavMs_commonSndRcv()");
        tavms::convertSideCodes(response + 24, sideCodes);
        p::sys.semaphoreRelease(_hSem);
        return -1;
    }
    status = readStatus(response);
    word = int(tavms::readLE32(response + 40));
    flag = response[16] != 0;
    tavms::convertSideCodes(response + 24, sideCodes);
    if (Frame::receiveChunk(*this, kNextLog, status.size, "", "", chunk, err) != 0) {
        return -1;
    }
    return Frame::finish(*this, err, kNextLog, tavms::kPlainFrame, __LINE__);
}

int TavMsAccess::nextRestoreGuestOS(
    _GUID transferID, const TAV::R01::App::_TavDivideRequestStatus &status,
    int &word, unsigned long long first, unsigned long long second,
    const void *chunk, int &connectStatus, TAV::ErrCode &err) {
    if (Frame::enter(*this, err, kNextRestore, tavms::kPlainFrame, __LINE__) != 0) {
        return -1;
    }
    int paramNum = 0;
    if (_TavMs_chkParamNull(&paramNum, chunk, &_paramListEnd) != 0) {
        return Frame::failNull(*this, err, kNextRestore, __LINE__, paramNum);
    }
    unsigned char body[kRestoreRequestSize];
    memcpy(body, &transferID, 16);
    writeStatus(body + 16, status);
    tavms::writeLE64(body + 32, first);
    tavms::writeLE64(body + 40, second);
    const unsigned int chunkSize = static_cast<unsigned int>(status.size);
    unsigned char sndHead[tavms::header::kSize];
    if (_TavMs_commonSndRcv(sndHead, nullptr, bytesOf(transferID),
                            kCmdRestoreChunk, 0, status.partNo, status.lastPartNo,
                            kRestoreRequestSize, chunkSize, body, nullptr, 0,
                            nullptr, connectStatus, err) != 0) {
        return Frame::fail(*this, err, kNextRestore, __LINE__, "_TavMs_commonSndRcv()");
    }
    if (status.size != 0) {
        if (_TavMs_snd(_socket, chunk, int(chunkSize), err,
                       tavms::kDividedRequest) != 0) {
            return Frame::fail(*this, err, kNextRestore, __LINE__, "_TavMs_snd()");
        }
        TAVMS_TRACE(kNextRestore, "pData _TavMs_snd\n");
    }
    unsigned char rcvHead[tavms::header::kSize];
    if (_TavMs_commnHeadRcv(_socket, rcvHead, kCmdRestoreChunk,
                            kRestoreResponseSize, 1, err) != 0) {
        return Frame::fail(*this, err, kNextRestore, __LINE__, "_TavMs_commnHeadRcv()");
    }
    unsigned char response[kRestoreResponseSize];
    if (_TavMs_rcv(_socket, response, kRestoreResponseSize, err,
                   tavms::kDividedRequest) != 0) {
        return Frame::fail(*this, err, kNextRestore, __LINE__, "_TavMs_rcv()");
    }
    word = int(tavms::readLE32(response));
    if (err.code != tavms::kSuccess) {
        TAVMS_ERROR(kNextRestore, err, "MS returned error code.");
        err.code = tavms::filter(tavms::readLE64(rcvHead + tavms::header::kErrorCode),
                                 tavms::kInternal, false);
        if (err.code != tavms::kSuccess) {
            TAVMS_ERROR(kNextRestore, err, "");
        }
    }
    return Frame::finish(*this, err, kNextRestore, tavms::kPlainFrame, __LINE__);
}

} // namespace MTL
} // namespace TAV
