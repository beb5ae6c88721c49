// Divided transfers: guest OS backup and restore and the server log save,
// chunk by chunk under the transfer GUID that the start request's id
// becomes. The library keeps no state between the calls of a transfer.
#include <string.h>

#include "call/frame.h"
#include "outcome/report.h"
#include "operations/operations.h"
#include "platform/platform.h"
#include "body_layouts.h"
#include "wire/transfer.h"

namespace TAV {
namespace MTL {

namespace {

// Kept as a 64-bit value so that a size from the wire is compared whole, before it is narrowed to
// int for the receive.
constexpr unsigned long long kMaxReceiveSize = tavms::sizes::kMaxReceiveSize;

// A chunk request's cancel flag.
constexpr unsigned char kNoCancel = 0;
constexpr unsigned char kCancel = 1;

// A transfer moves a signed 32-bit count of bytes, so an upload chunk of
// 2 GiB or more cannot go out whole.
constexpr unsigned long long kMaxSendSize = 0x7FFFFFFFULL;

// A request passes the same text to enter and to finish, so the two calls must be changed
// together.
constexpr tavms::FrameText kStartBackupText = {
    "NULL == _hSem", "WaitForSingleObject()", "ReleaseSemaphore()",
    "MS returned errorCode"};
constexpr tavms::FrameText kNextBackupText = {
    "NULL == _hSem", "WaitForSingleObject()", "ReleaseSemaphore()", ""};
constexpr tavms::FrameText kCancelBackupText = {"", "", "ReleaseSemaphore()", ""};
constexpr tavms::FrameText kStartLogText = {"NULL == _hSem", "", "", ""};

namespace p = tavms::platform;
namespace statusAt = tavms::chunkStatus;
namespace backupAt = tavms::backupChunk;
namespace logAt = tavms::logChunk;
namespace restoreAt = tavms::restoreChunk;
namespace restoredAt = tavms::restoreResponse;

// Decodes field by field at the wire offsets, little-endian, so neither the padding of the struct
// nor the byte order of the host matters. The size is 64 bits wide and both part numbers are 32.
TAV::R01::App::_TavDivideRequestStatus readStatus(const unsigned char *b) {
    TAV::R01::App::_TavDivideRequestStatus s;
    s.size = tavms::readLE64(b + statusAt::kChunkSize);
    s.partNo = tavms::readLE32(b + statusAt::kPartNo);
    s.lastPartNo = tavms::readLE32(b + statusAt::kLastPartNo);
    return s;
}

// The inverse of readStatus, over the same offsets: a layout change has to keep both in step.
void writeStatus(unsigned char *b, const TAV::R01::App::_TavDivideRequestStatus &s) {
    tavms::writeLE64(b + statusAt::kChunkSize, s.size);
    tavms::writeLE32(b + statusAt::kPartNo, s.partNo);
    tavms::writeLE32(b + statusAt::kLastPartNo, s.lastPartNo);
}

} // namespace

// Sends a command without a body and expects no response body, so the whole outcome lies in the
// headers and err. transferID is written after a successful exchange and keeps its old value on
// the earlier returns.
int TavMsOperations::startTransfer(TavMsAccess &self, const char *function,
                                   const tavms::FrameText &text,
                                   unsigned char commandType, _GUID &transferID,
                                   int &connectStatus, TAV::ErrCode &err) {
    TavMsHold hold = TavMsFrame::enter(self, err, function, text, __LINE__);
    if (!hold.held()) {
        return -1;
    }
    // No transfer id is passed to this exchange, unlike the chunk requests. The id found in the
    // send header afterwards is therefore the request's own, which later calls must quote.
    tavms::Heads heads;
    if (exchange(self, heads, commandType, tavms::kNoBody, tavms::kNoReply,
                 connectStatus, err) != 0) {
        return tavms::fail(function, __LINE__, err, tavms::kKeepCode, "%s",
                           tavms::kExchangeFailed);
    }
    // The request's own id names the transfer, also when the server refused.
    memcpy(&transferID, heads.send + tavms::header::kRequestId, sizeof transferID);
    return TavMsFrame::finish(hold, err, function, text, __LINE__);
}

int TavMsOperations::cancelTransfer(TavMsAccess &self, const char *function,
                                    const tavms::FrameText &text,
                                    unsigned char commandType, int responseSize,
                                    bool requireLastFlag, const _GUID &transferID,
                                    int &connectStatus, TAV::ErrCode &err) {
    TavMsHold hold = TavMsFrame::enter(self, err, function, text, __LINE__);
    if (!hold.held()) {
        return -1;
    }
    tavms::Heads heads;
    unsigned char discarded[tavms::kLargestChunkResponse];
    if (chunkExchange(self, heads, transferID, commandType, kCancel,
                      {discarded, responseSize}, connectStatus, err) != 0) {
        return tavms::fail(function, __LINE__, err, tavms::kKeepCode, "%s",
                           tavms::kExchangeFailed);
    }
    if (requireLastFlag && heads.receive[tavms::header::kLastFlag] == 0) {
        TAVMS_TRACE(function, "rcvHead.dataSize=[%d]\n",
                    int(tavms::readLE32(heads.receive + tavms::header::kDataSize)));
        return tavms::fail(function, __LINE__, err, tavms::kInternal);
    }
    return TavMsFrame::finish(hold, err, function, text, __LINE__);
}

// Second half of a download: reads the raw bytes that follow the fixed response, with `size` taken
// from that response. The limit is checked first, so an excessive size causes neither an
// allocation nor a read. Failures are reported here, and callers just return -1.
int TavMsOperations::receiveChunk(TavMsAccess &self, const char *function,
                                  unsigned long long size, bool describe,
                                  void **chunk, TAV::ErrCode &err) {
    // Tested on the full 64 bits: a size of 0x100000010 would shrink to 16 if it were cast to int
    // first, and the wrong number of bytes would be read.
    if (size > kMaxReceiveSize) {
        if (!describe) {
            return tavms::fail(function, __LINE__, err, tavms::kInternal);
        }
        return tavms::fail(function, __LINE__, err, tavms::kInternal,
                           "TAV_MAX_RECIVE_SIZE(%d Byte) < "
                           "tavDivideRequestStatus.size(%llu Byte)",
                           int(kMaxReceiveSize), size);
    }
    // An empty chunk is a success without a buffer: *chunk is not assigned here, so callers must
    // go by status.size and not by the pointer.
    if (size == 0) {
        return 0;
    }
    TAVMS_TRACE(function, "Rcv Data\n");
    *chunk = p::sys.memAlloc(size_t(size));
    if (*chunk == nullptr) {
        return tavms::fail(function, __LINE__, err, tavms::kInternal, "%s",
                           describe ? "malloc()" : "");
    }
    // The chunk is the caller's to free also after a failed receive, its
    // contents then undefined: staging it would protect nothing.
    if (tavms::receiveInPlace(self._connectStat, self._tuneParam, self._socket,
                              *chunk, int(size), tavms::kDividedRequest, err) != 0) {
        return tavms::fail(function, __LINE__, err, tavms::kKeepCode,
                           "_TavMs_rcv()");
    }
    return 0;
}

// The three start methods differ in function name, frame text and command code; the sequence
// itself is in startTransfer.
int TavMsAccess::startBackupGuestOS(_GUID &transferID, int &connectStatus,
                                    TAV::ErrCode &err) {
    return TavMsOperations::startTransfer(*this, kStartBackup, kStartBackupText,
                                          command::kStartBackup, transferID,
                                          connectStatus, err);
}

int TavMsAccess::startRestoreGuestOS(_GUID &transferID, int &connectStatus,
                                     TAV::ErrCode &err) {
    return TavMsOperations::startTransfer(*this, kStartRestore, tavms::kPlainFrame,
                                          command::kStartRestore, transferID,
                                          connectStatus, err);
}

int TavMsAccess::startSaveServerLog(_GUID &transferID, int &connectStatus,
                                    TAV::ErrCode &err) {
    return TavMsOperations::startTransfer(*this, kStartLog, kStartLogText,
                                          command::kStartSaveServerLog,
                                          transferID, connectStatus, err);
}

// The command and the response size must belong together: cancelTransfer reads exactly
// backupAt::kSize bytes as the answer to kBackupChunk.
int TavMsAccess::cancelBackupGuestOS(_GUID transferID, int &connectStatus,
                                     TAV::ErrCode &err) {
    return TavMsOperations::cancelTransfer(*this, kCancelBackup, kCancelBackupText,
                                           command::kBackupChunk, backupAt::kSize,
                                           false, transferID, connectStatus, err);
}

// The size is that of the restore response (restoredAt), not of the larger exchange's request body
// (restoreAt), because a cancel sends no body.
int TavMsAccess::cancelRestoreGuestOS(_GUID transferID, int &connectStatus,
                                      TAV::ErrCode &err) {
    return TavMsOperations::cancelTransfer(*this, kCancelRestore,
                                           tavms::kPlainFrame, command::kRestoreChunk,
                                           restoredAt::kSize, true, transferID,
                                           connectStatus, err);
}

int TavMsAccess::cancelSaveServerLog(_GUID transferID, int &connectStatus,
                                     TAV::ErrCode &err) {
    return TavMsOperations::cancelTransfer(*this, kCancelLog, tavms::kPlainFrame,
                                           command::kLogChunk, logAt::kSize, false,
                                           transferID, connectStatus, err);
}

int TavMsAccess::nextBackupGuestOS(_GUID transferID,
                                   TAV::R01::App::_TavDivideRequestStatus &status,
                                   int &word, void **chunk, int &connectStatus,
                                   TAV::ErrCode &err) {
    TavMsHold hold = TavMsFrame::enter(*this, err, kNextBackup, kNextBackupText,
                                       __LINE__, chunk);
    if (!hold.held()) {
        return -1;
    }
    tavms::Heads heads;
    unsigned char response[backupAt::kSize] = {};
    if (TavMsOperations::chunkExchange(*this, heads, transferID,
                                       command::kBackupChunk, kNoCancel,
                                       {response, backupAt::kSize},
                                       connectStatus, err) != 0) {
        return tavms::fail(kNextBackup, __LINE__, err, tavms::kKeepCode, "%s",
                           tavms::kExchangeFailed);
    }
    status = readStatus(response + backupAt::kStatus);
    word = int(tavms::readLE32(response + backupAt::kWord));
    if (TavMsOperations::receiveChunk(*this, kNextBackup, status.size, true,
                                      chunk, err) != 0) {
        return -1;
    }
    return TavMsFrame::finish(hold, err, kNextBackup, kNextBackupText, __LINE__);
}

int TavMsAccess::nextSaveServerLog(_GUID transferID, bool &flag,
                                   TAV::R01::App::_TavDivideRequestStatus &status,
                                   int &word, void **chunk,
                                   TAV::ErrCode *const sideCodes,
                                   int &connectStatus, TAV::ErrCode &err) {
    tavms::resetSideCodes(sideCodes);
    TavMsHold hold = TavMsFrame::enter(*this, err, kNextLog, tavms::kPlainFrame,
                                       __LINE__, chunk, sideCodes);
    if (!hold.held()) {
        return -1;
    }
    tavms::Heads heads;
    unsigned char response[logAt::kSize] = {};
    if (TavMsOperations::chunkExchange(*this, heads, transferID, command::kLogChunk,
                                       kNoCancel, {response, logAt::kSize},
                                       connectStatus, err) != 0) {
        return TavMsOperations::failKeepingSideCodes(
            err, kNextLog, __LINE__, response + logAt::kCodes, sideCodes);
    }
    status = readStatus(response + logAt::kStatus);
    word = int(tavms::readLE32(response + logAt::kWord));
    flag = response[logAt::kFlag] != 0;
    tavms::convertSideCodes(response + logAt::kCodes, sideCodes);
    if (TavMsOperations::receiveChunk(*this, kNextLog, status.size, false, chunk,
                                      err) != 0) {
        return -1;
    }
    return TavMsFrame::finish(hold, err, kNextLog, tavms::kPlainFrame, __LINE__);
}

// Sends a restore chunk's request and then the chunk itself, when it has
// any bytes.
int TavMsOperations::sendRestoreChunk(
    TavMsAccess &self, const _GUID &transferID,
    const TAV::R01::App::_TavDivideRequestStatus &status, unsigned long long first,
    unsigned long long second, const void *chunk, int &connectStatus,
    TAV::ErrCode &err) {
    // The transfer id travels twice, here in the body and again in the header through
    // sendChunkRequest.
    unsigned char body[restoreAt::kSize];
    memcpy(body + restoreAt::kTransferId, &transferID, sizeof transferID);
    writeStatus(body + restoreAt::kStatus, status);
    tavms::writeLE64(body + restoreAt::kFirst, first);
    tavms::writeLE64(body + restoreAt::kSecond, second);
    // Relies on nextRestoreGuestOS having refused sizes above 0x7FFFFFFF. Up to 2147483647 the
    // value survives this cast and the cast to int below; 2147483648 would no longer fit the int.
    const unsigned int chunkSize = static_cast<unsigned int>(status.size);
    unsigned char sndHead[tavms::header::kSize];
    // Sends without waiting for an answer: the header announces chunkSize bytes beyond the body,
    // and the response is read by nextRestoreGuestOS once they have gone out.
    if (sendChunkRequest(self, sndHead, transferID, command::kRestoreChunk, status,
                         {body, restoreAt::kSize}, chunkSize, connectStatus,
                         err) != 0) {
        return tavms::fail(kNextRestore, __LINE__, err, tavms::kKeepCode, "%s",
                           tavms::kExchangeFailed);
    }
    // With size 0 the header announced no bytes, so nothing may follow it and the chunk pointer is
    // not used here.
    if (status.size != 0) {
        if (self._TavMs_snd(self._socket, chunk, int(chunkSize), err,
                            tavms::kDividedRequest) != 0) {
            return tavms::fail(kNextRestore, __LINE__, err, tavms::kKeepCode,
                               "_TavMs_snd()");
        }
        TAVMS_TRACE(kNextRestore, "pData _TavMs_snd\n");
    }
    return 0;
}

// Uploads one piece. The common send-and-receive call cannot do this in one go, because the raw
// chunk has to go out between the request and its response; the steps are therefore send request,
// send chunk, receive header, receive body. Here status is input, and its part numbers go into the
// request header.
int TavMsAccess::nextRestoreGuestOS(
    _GUID transferID, const TAV::R01::App::_TavDivideRequestStatus &status,
    int &word, unsigned long long first, unsigned long long second,
    const void *chunk, int &connectStatus, TAV::ErrCode &err) {
    TavMsHold hold = TavMsFrame::enter(*this, err, kNextRestore, tavms::kPlainFrame,
                                       __LINE__, chunk);
    if (!hold.held()) {
        return -1;
    }
    // Refused before the header announces a chunk that could never follow
    // it: the server would wait for it and read later requests as its data.
    if (status.size > kMaxSendSize) {
        return tavms::fail(kNextRestore, __LINE__, err, tavms::kBadArgument,
                           "tavDivideRequestStatus.size(%llu Byte) > %llu Byte",
                           status.size, kMaxSendSize);
    }
    if (TavMsOperations::sendRestoreChunk(*this, transferID, status, first, second,
                                          chunk, connectStatus, err) != 0) {
        return -1;
    }
    unsigned char rcvHead[tavms::header::kSize];
    // Names the same command as the request and the body size read next, so the three places must
    // agree.
    if (_TavMs_commnHeadRcv(_socket, rcvHead, command::kRestoreChunk,
                            restoredAt::kSize, tavms::kCheckDataSize, err) != 0) {
        return tavms::fail(kNextRestore, __LINE__, err, tavms::kKeepCode,
                           "_TavMs_commnHeadRcv()");
    }
    unsigned char response[restoredAt::kSize];
    if (_TavMs_rcv(_socket, response, restoredAt::kSize, err,
                   tavms::kDividedRequest) != 0) {
        return tavms::fail(kNextRestore, __LINE__, err, tavms::kKeepCode,
                           "_TavMs_rcv()");
    }
    // The body is read and word delivered before err is examined, so a refusal by the server
    // leaves no response bytes on the socket for the next request.
    word = int(tavms::readLE32(response + restoredAt::kWord));
    // A header receive that returned 0 can still have left a code in err. It is reported as it
    // stands, then err is given the 64-bit code from the header.
    if (err.code != tavms::kSuccess) {
        TAVMS_ERROR(kNextRestore, err, "MS returned error code.");
        tavms::takeServerCode(err, tavms::readLE64(rcvHead + tavms::header::kErrorCode));
        // Tested again because takeServerCode may have changed the code; the second report is made
        // if it is still not success.
        if (err.code != tavms::kSuccess) {
            TAVMS_ERROR_EMPTY(kNextRestore, err);
        }
    }
    return TavMsFrame::finish(hold, err, kNextRestore, tavms::kPlainFrame, __LINE__);
}

} // namespace MTL
} // namespace TAV
