// Accounts and groups: variable-length lists read record by record, and the
// account update. Account data travels XOR-encoded with the request id.
#include <string.h>

#include "access/frame.h"
#include "access/report.h"
#include "operations/operations.h"
#include "platform/platform.h"
#include "wire/layouts.h"

namespace TAV {
namespace MTL {

namespace {

constexpr const char kGetAccounts[] = TAVMS_FUNCTION(getAccounts);
constexpr const char kGetAllGroups[] = TAVMS_FUNCTION(getAllGroups);
constexpr const char kSetAccount[] = TAVMS_FUNCTION(setAccount);

namespace command = tavms::command;

constexpr tavms::RecordList kAccountList = {
    kGetAccounts, command::kGetAccounts, int(sizeof(TAV::R01::App::_TavAccount)),
    "TavAccount", true};
constexpr tavms::RecordList kGroupList = {
    kGetAllGroups, command::kGetAllGroups, int(sizeof(TAV::R01::App::_TavGroup)),
    "TavGroup", false};

namespace p = tavms::platform;
namespace requestAt = tavms::accountRequest;
namespace updateAt = tavms::accountUpdate;

void buildAccountRequest(unsigned char *body, int selector,
                         const char *accountName, int selectorValue) {
    memset(body, 0, requestAt::kSize);
    tavms::writeLE32(body + requestAt::kSelector, unsigned(selector));
    // At most 20 characters of the name, always followed by a zero byte.
    for (int i = 0; i < requestAt::kNameChars && accountName[i] != '\0'; ++i) {
        body[requestAt::kName + i] = static_cast<unsigned char>(accountName[i]);
    }
    tavms::writeLE32(body + requestAt::kSelectorValue, unsigned(selectorValue));
}

// Room for `count` records of `size` bytes, or null when the heap has none.
// Transfers take a signed 32-bit length, so a list beyond it counts as an
// allocation failure too (no 32-bit process could allocate it anyway).
void *allocateRecords(unsigned long long count, int size) {
    unsigned long long bytes = count * (unsigned long long)size;
    if (bytes > 0x7FFFFFFFULL) {
        return nullptr;
    }
    // A list of no records is still a buffer the caller frees.
    return p::sys.memAlloc(bytes == 0 ? 1 : size_t(bytes));
}

// Frees the staging block of an encoded list; a plain list has none.
void freeStaging(unsigned char *staging) {
    if (staging != nullptr) {
        p::sys.memFree(staging);
    }
}

} // namespace

// The list is received record by record; an encoded list goes through a
// staging block that is decoded in one pass into the caller's buffer, since
// the key position runs on across records.
int TavMsOperations::receiveRecords(TavMsAccess &self,
                                    const tavms::RecordList &list,
                                    const unsigned char *rcvHead, int n,
                                    unsigned char *records, TAV::ErrCode &err) {
    const char *function = list.function;
    unsigned char *staging = nullptr;
    if (list.encoded) {
        staging = static_cast<unsigned char *>(
            allocateRecords(unsigned(n), list.recordSize));
        if (staging == nullptr) {
            return TavMsFrame::failWith(self, err, function, __LINE__,
                                        tavms::kInternal);
        }
    }
    unsigned char *target = staging != nullptr ? staging : records;
    for (int k = 0; k < n; ++k) {
        if (self._TavMs_rcv(self._socket, target + size_t(k) * list.recordSize,
                            list.recordSize, err, tavms::kNormalRequest) != 0) {
            freeStaging(staging);
            return TavMsFrame::fail(self, err, function, __LINE__, "_TavMs_rcv()");
        }
    }
    if (list.encoded &&
        TavMsAccess::_TavMs_encrypt(staging, records, n * list.recordSize,
                                    rcvHead + tavms::header::kRequestId) != 0) {
        freeStaging(staging);
        return TavMsFrame::failWith(self, err, function, __LINE__, tavms::kInternal);
    }
    freeStaging(staging);
    return 0;
}

template <class Record>
int TavMsOperations::receiveRecordList(TavMsAccess &self,
                                       const tavms::RecordList &list,
                                       tavms::Body body, int &count,
                                       Record **records, int &connectStatus,
                                       TAV::ErrCode &err) {
    const char *function = list.function;
    unsigned char sndHead[tavms::header::kSize];
    if (sendRequest(self, sndHead, list.commandType, body, connectStatus, err) != 0) {
        return TavMsFrame::fail(self, err, function, __LINE__, tavms::kExchangeFailed);
    }
    unsigned char rcvHead[tavms::header::kSize];
    if (self._TavMs_commnHeadRcv(self._socket, rcvHead, list.commandType, 0, 0,
                                 err) != 0) {
        return TavMsFrame::fail(self, err, function, __LINE__, "_TavMs_commnHeadRcv()");
    }
    const unsigned dataSize = tavms::readLE32(rcvHead + tavms::header::kDataSize);
    TAVMS_TRACE(function, "sizeof(%s)=[%d] rcvHead.dataSize=[%d]\n",
                list.recordName, list.recordSize, int(dataSize));
    if (dataSize % unsigned(list.recordSize) != 0) {
        TAVMS_TRACE(function, "sizeof(%s)=[%d] rcvHead.dataSize=[%d]\n",
                    list.recordName, list.recordSize, int(dataSize));
        return TavMsFrame::failWith(self, err, function, __LINE__, tavms::kInternal);
    }
    const int n = int(dataSize / unsigned(list.recordSize));
    count = n;
    *records = static_cast<Record *>(allocateRecords(unsigned(n), list.recordSize));
    if (*records == nullptr) {
        return TavMsFrame::failWith(self, err, function, __LINE__, tavms::kInternal);
    }
    if (receiveRecords(self, list, rcvHead, n,
                       reinterpret_cast<unsigned char *>(*records), err) != 0) {
        return -1;
    }
    return TavMsFrame::finish(self, err, function, tavms::kPlainFrame, __LINE__);
}

int TavMsAccess::getAccounts(int selector, char const *const accountName,
                             int selectorValue, int &accountCount,
                             TAV::R01::App::_TavAccount **accounts,
                             int &connectStatus, TAV::ErrCode &err) {
    if (TavMsFrame::enter(*this, err, kGetAccounts, tavms::kPlainFrame, __LINE__) != 0) {
        return -1;
    }
    int paramNum = 0;
    if (_TavMs_chkParamNull(&paramNum, accountName, accounts, &_paramListEnd) != 0) {
        return TavMsFrame::failNull(*this, err, kGetAccounts, __LINE__, paramNum);
    }
    if (unsigned(selector) > 1 ||
        (selector == 1 && selectorValue != 1 && selectorValue != 2)) {
        return TavMsFrame::failWith(*this, err, kGetAccounts, __LINE__,
                                    tavms::kBadArgument);
    }
    unsigned char body[requestAt::kSize];
    buildAccountRequest(body, selector, accountName, selectorValue);
    return TavMsOperations::receiveRecordList(*this, kAccountList,
                                              {body, requestAt::kSize},
                                              accountCount, accounts,
                                              connectStatus, err);
}

int TavMsAccess::getAllGroups(int &groupCount, TAV::R01::App::_TavGroup **groups,
                              int &connectStatus, TAV::ErrCode &err) {
    if (TavMsFrame::enter(*this, err, kGetAllGroups, tavms::kPlainFrame, __LINE__) != 0) {
        return -1;
    }
    int paramNum = 0;
    if (_TavMs_chkParamNull(&paramNum, groups, &_paramListEnd) != 0) {
        return TavMsFrame::failNull(*this, err, kGetAllGroups, __LINE__, paramNum);
    }
    return TavMsOperations::receiveRecordList(*this, kGroupList, tavms::kNoBody,
                                              groupCount, groups, connectStatus,
                                              err);
}

int TavMsAccess::setAccount(int updateKind, bool &flag,
                            TAV::R01::App::_TavAccount const &account,
                            TAV::ErrCode *const sideCodes, int &connectStatus,
                            TAV::ErrCode &err) {
    tavms::resetSideCodes(sideCodes);
    if (TavMsFrame::enter(*this, err, kSetAccount, tavms::kPlainFrame, __LINE__) != 0) {
        return -1;
    }
    int paramNum = 0;
    if (_TavMs_chkParamNull(&paramNum, sideCodes, &_paramListEnd) != 0) {
        return TavMsFrame::failNull(*this, err, kSetAccount, __LINE__, paramNum);
    }
    if (unsigned(updateKind) - 1U > 3U) {
        return TavMsFrame::failWith(*this, err, kSetAccount, __LINE__,
                                    tavms::kBadArgument);
    }
    unsigned char body[updateAt::kSize];
    tavms::writeLE32(body + updateAt::kUpdateKind, unsigned(updateKind));
    memcpy(body + updateAt::kAccount, &account, sizeof account);
    unsigned char encoded[updateAt::kSize];
    return TavMsOperations::sideResultRequest(*this, kSetAccount, command::kSetAccount,
                                              {body, updateAt::kSize}, encoded,
                                              flag, sideCodes, connectStatus,
                                              err);
}

} // namespace MTL
} // namespace TAV
