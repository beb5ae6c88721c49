// What the request files of the operations subsystem share: the shapes of
// their exchanges, the per-side codes, and the steps that need the object's
// private members.
#ifndef TAVMS_OPERATIONS_OPERATIONS_H
#define TAVMS_OPERATIONS_OPERATIONS_H

#include "TavMsAccess.h"
#include "outcome/codes.h"
#include "call/frame.h"
#include "wire_bytes.h"
#include "wire/header.h"

namespace tavms {

// The message of a report after a failed exchange.
constexpr const char kExchangeFailed[] = "_TavMs_commonSndRcv()";

// The two headers of one exchange.
struct Heads {
    unsigned char send[header::kSize];
    unsigned char receive[header::kSize];
};

// What a request sends after its header.
struct Body {
    const void *data;
    unsigned int size;
};
constexpr Body kNoBody = {nullptr, 0};

// Where a response body of a known size is received.
struct Reply {
    void *data;
    int size;
};
constexpr Reply kNoReply = {nullptr, 0};

// Sets both per-side codes to success, as the requests that return them do
// on entry; a null array is left to the null-pointer check.
inline void resetSideCodes(TAV::ErrCode *sideCodes) {
    if (sideCodes != nullptr) {
        sideCodes[0].code = kSuccess;
        sideCodes[1].code = kSuccess;
    }
}

// Converts the two 64-bit server codes at `bytes` into a per-side array.
inline void convertSideCodes(const unsigned char *bytes, TAV::ErrCode *dst) {
    unsigned long long codes[2] = {readLE64(bytes), readLE64(bytes + 8)};
    filterArray(codes, dst, 2);
}

// A list of fixed-size records that a request receives.
struct RecordList {
    const char *function;
    unsigned char commandType;
    int recordSize;
    const char *recordName;  // as trace lines name the record
    bool encoded;            // XOR-encoded with the response's request id
};

} // namespace tavms

namespace TAV {
namespace MTL {

namespace command = tavms::command;

// The names reports give the requests of this subsystem.
// Configuration, status and domain.
constexpr const char kGetConfig[] = TAVMS_FUNCTION(getConfig);
constexpr const char kSetConfig[] = TAVMS_FUNCTION(setConfig);
constexpr const char kGetDisplayData[] = TAVMS_FUNCTION(getDisplayData);
constexpr const char kGetPingResult[] = TAVMS_FUNCTION(getPingResult);
constexpr const char kGetCurrentDomain[] = TAVMS_FUNCTION(getCurrentDomain);
constexpr const char kSetDomain[] = TAVMS_FUNCTION(setDomain);
constexpr const char kRequestOperation[] = TAVMS_FUNCTION(requestOperation);
// Accounts and groups.
constexpr const char kGetAccounts[] = TAVMS_FUNCTION(getAccounts);
constexpr const char kGetAllGroups[] = TAVMS_FUNCTION(getAllGroups);
constexpr const char kSetAccount[] = TAVMS_FUNCTION(setAccount);
// The divided transfers.
constexpr const char kStartBackup[] = TAVMS_FUNCTION(startBackupGuestOS);
constexpr const char kNextBackup[] = TAVMS_FUNCTION(nextBackupGuestOS);
constexpr const char kCancelBackup[] = TAVMS_FUNCTION(cancelBackupGuestOS);
constexpr const char kStartRestore[] = TAVMS_FUNCTION(startRestoreGuestOS);
constexpr const char kNextRestore[] = TAVMS_FUNCTION(nextRestoreGuestOS);
constexpr const char kCancelRestore[] = TAVMS_FUNCTION(cancelRestoreGuestOS);
constexpr const char kStartLog[] = TAVMS_FUNCTION(startSaveServerLog);
constexpr const char kNextLog[] = TAVMS_FUNCTION(nextSaveServerLog);
constexpr const char kCancelLog[] = TAVMS_FUNCTION(cancelSaveServerLog);

struct TavMsOperations {
    // --- The exchange, one wrapper per shape of request -------------------
    // A request and its response of `reply.size` bytes.
    static int exchange(TavMsAccess &self, tavms::Heads &heads,
                        unsigned char commandType, tavms::Body body,
                        tavms::Reply reply, int &connectStatus,
                        TAV::ErrCode &err) {
        return self._TavMs_commonSndRcv(
            heads.send, heads.receive, nullptr, commandType, 0, 0, 0, body.size,
            0, body.data, nullptr, reply.size, reply.data, connectStatus, err);
    }
    // As exchange, the body sent encoded through `encoded` (of its size).
    static int exchangeEncoded(TavMsAccess &self, tavms::Heads &heads,
                               unsigned char commandType, tavms::Body body,
                               void *encoded, tavms::Reply reply,
                               int &connectStatus, TAV::ErrCode &err) {
        return self._TavMs_commonSndRcv(
            heads.send, heads.receive, nullptr, commandType, 0, 0, 0, body.size,
            0, body.data, encoded, reply.size, reply.data, connectStatus, err);
    }
    // Sends the request only; the caller receives the response.
    static int sendRequest(TavMsAccess &self, unsigned char *sndHead,
                           unsigned char commandType, tavms::Body body,
                           int &connectStatus, TAV::ErrCode &err) {
        return self._TavMs_commonSndRcv(sndHead, nullptr, nullptr, commandType,
                                        0, 0, 0, body.size, 0, body.data,
                                        nullptr, 0, nullptr, connectStatus, err);
    }
    // A chunk request of the transfer `transferID` and its response; with
    // `cancelFlag` 1, the transfer's cancel.
    static int chunkExchange(TavMsAccess &self, tavms::Heads &heads,
                             const _GUID &transferID, unsigned char commandType,
                             unsigned char cancelFlag, tavms::Reply reply,
                             int &connectStatus, TAV::ErrCode &err) {
        return self._TavMs_commonSndRcv(
            heads.send, heads.receive, idBytes(transferID), commandType,
            cancelFlag, 0, 0, 0, 0, nullptr, nullptr, reply.size, reply.data,
            connectStatus, err);
    }
    // Sends an upload chunk's request: its part numbers, its body and the
    // announced length of the raw chunk that the caller sends after it.
    static int sendChunkRequest(
        TavMsAccess &self, unsigned char *sndHead, const _GUID &transferID,
        unsigned char commandType,
        const TAV::R01::App::_TavDivideRequestStatus &status, tavms::Body body,
        unsigned int chunkSize, int &connectStatus, TAV::ErrCode &err) {
        return self._TavMs_commonSndRcv(
            sndHead, nullptr, idBytes(transferID), commandType, 0, status.partNo,
            status.lastPartNo, body.size, chunkSize, body.data, nullptr, 0,
            nullptr, connectStatus, err);
    }

    // --- Updates that answer with a per-side result ------------------------
    // Sends `body` (encoded through `encoded` when that is not null), then
    // delivers the flag and the per-side codes of the result; a failed
    // exchange still delivers the codes that arrived.
    static int sideResultRequest(TavMsHold &hold, const char *function,
                                 unsigned char commandType, tavms::Body body,
                                 void *encoded, bool &flag,
                                 TAV::ErrCode *sideCodes, int &connectStatus,
                                 TAV::ErrCode &err);

    // --- Failure paths ----------------------------------------------------
    // Fails a request whose exchange failed, delivering the per-side codes
    // at `codes` (zeros where nothing arrived read as success) after the
    // report.
    static int failKeepingSideCodes(TAV::ErrCode &err, const char *function,
                                    int line, const unsigned char *codes,
                                    TAV::ErrCode *sideCodes);

    // --- Shared requests --------------------------------------------------
    // A request whose response body is one record of `size` bytes.
    static int getRecord(TavMsAccess &self, const char *function,
                         unsigned char commandType, void *record, int size,
                         int &connectStatus, TAV::ErrCode &err);
    // Sends the request of a record list and receives the list into a
    // buffer handed to the caller.
    template <class Record>
    static int receiveRecordList(TavMsHold &hold, const tavms::RecordList &list,
                                 tavms::Body body, int &count, Record **records,
                                 int &connectStatus, TAV::ErrCode &err);
    // The start and cancel requests shared by the three transfer kinds.
    static int startTransfer(TavMsAccess &self, const char *function,
                             const tavms::FrameText &text,
                             unsigned char commandType, _GUID &transferID,
                             int &connectStatus, TAV::ErrCode &err);
    static int cancelTransfer(TavMsAccess &self, const char *function,
                              const tavms::FrameText &text,
                              unsigned char commandType, int responseSize,
                              bool requireLastFlag, const _GUID &transferID,
                              int &connectStatus, TAV::ErrCode &err);
    // Receives the chunk announced by `size` into a buffer handed to the
    // caller. 0 when delivered (or when there is none); -1 after the report
    // otherwise, which names the limit or the allocation when `describe`.
    static int receiveChunk(TavMsAccess &self, const char *function,
                            unsigned long long size, bool describe, void **chunk,
                            TAV::ErrCode &err);
    // Sends a restore chunk's request and then its chunk, for
    // nextRestoreGuestOS. 0, or -1 after the report.
    static int sendRestoreChunk(TavMsAccess &self, const _GUID &transferID,
                                const TAV::R01::App::_TavDivideRequestStatus &status,
                                unsigned long long first,
                                unsigned long long second, const void *chunk,
                                int &connectStatus, TAV::ErrCode &err);

private:
    // Receives the `n` records of a list whose header is `rcvHead` into
    // `records`. 0, or -1 after the report.
    static int receiveRecords(TavMsAccess &self, const tavms::RecordList &list,
                              const unsigned char *rcvHead, int n,
                              unsigned char *records, TAV::ErrCode &err);
    static const unsigned char *idBytes(const _GUID &guid) {
        return reinterpret_cast<const unsigned char *>(&guid);
    }
};

} // namespace MTL
} // namespace TAV

#endif
