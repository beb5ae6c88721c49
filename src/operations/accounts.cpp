// Accounts and groups: variable-length lists read record by record, and the
// account update. Account data travels XOR-encoded with the request id.
#include <string.h>

#include "call/frame.h"
#include "outcome/report.h"
#include "operations/operations.h"
#include "platform/platform.h"
#include "body_layouts.h"

namespace TAV {
namespace MTL {

namespace {

// The closing true marks the records as encoded, which sends them through the staging block in
// receiveRecords; the group list below has false and is read straight into the caller's buffer.
constexpr tavms::RecordList kAccountList = {
    kGetAccounts, command::kGetAccounts, int(sizeof(TAV::R01::App::_TavAccount)),
    "TavAccount", true};
constexpr tavms::RecordList kGroupList = {
    kGetAllGroups, command::kGetAllGroups, int(sizeof(TAV::R01::App::_TavGroup)),
    "TavGroup", false};

// The values an argument may take, from `first` to `last`.
struct Range {
    int first;
    int last;
    bool holds(int value) const { return value >= first && value <= last; }
};

// The account list is selected by name or by the selector value.
enum Selector { kSelectByName, kSelectByValue };
constexpr Range kSelectorValues = {1, 2};
constexpr Range kUpdateKinds = {1, 4};

// A selection by name passes with any selectorValue, although that value is still written into the
// request. A selection by value needs 1 or 2, so selector 1 with value 3 is refused, as is any
// selector other than 0 and 1.
bool validSelection(int selector, int selectorValue) {
    if (selector == kSelectByName) {
        return true;
    }
    return selector == kSelectByValue && kSelectorValues.holds(selectorValue);
}

namespace p = tavms::platform;
namespace requestAt = tavms::accountRequest;
namespace updateAt = tavms::accountUpdate;

// accountName is read whatever the selector is, so it must point to a string even when the
// selection is by value.
void buildAccountRequest(unsigned char *body, int selector,
                         const char *accountName, int selectorValue) {
    // Zeroing first pads a short name and supplies the zero byte after a name of full length, as
    // the loop copies no terminator.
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
    // The product is taken in 64 bits so that it cannot wrap before the limit is tested. For
    // example, 5,000,000 records of 1,000 bytes make 5,000,000,000, which is refused; in 32 bits
    // it would wrap to 705,032,704 and pass.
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
        // The staging block has the same size as the caller's buffer, so an encoded list needs
        // twice the memory while it is being received.
        staging = static_cast<unsigned char *>(
            allocateRecords(unsigned(n), list.recordSize));
        if (staging == nullptr) {
            return tavms::fail(function, __LINE__, err, tavms::kInternal);
        }
    }
    unsigned char *target = staging != nullptr ? staging : records;
    for (int k = 0; k < n; ++k) {
        // Each record lands directly behind the one before it, which leaves the block contiguous
        // for the single decoding pass. With n equal to 0 nothing is read.
        if (self._TavMs_rcv(self._socket, target + size_t(k) * list.recordSize,
                            list.recordSize, err, tavms::kNormalRequest) != 0) {
            freeStaging(staging);
            return tavms::fail(function, __LINE__, err, tavms::kKeepCode,
                               "_TavMs_rcv()");
        }
    }
    // The encoding is an XOR, so applying it again with the same key restores the data; the key is
    // the request id from the response header. The length n * recordSize fits an int because
    // allocateRecords has already refused anything above 0x7FFFFFFF.
    if (list.encoded &&
        TavMsAccess::_TavMs_encrypt(staging, records, n * list.recordSize,
                                    rcvHead + tavms::header::kRequestId) != 0) {
        freeStaging(staging);
        return tavms::fail(function, __LINE__, err, tavms::kInternal);
    }
    freeStaging(staging);
    return 0;
}

// Runs the whole exchange for one list. The caller must already have entered the frame and checked
// its arguments; the hold comes in by reference so that it lasts until the public method returns.
template <class Record>
int TavMsOperations::receiveRecordList(TavMsHold &hold,
                                       const tavms::RecordList &list,
                                       tavms::Body body, int &count,
                                       Record **records, int &connectStatus,
                                       TAV::ErrCode &err) {
    TavMsAccess &self = hold.access();
    const char *function = list.function;
    unsigned char sndHead[tavms::header::kSize];
    if (sendRequest(self, sndHead, list.commandType, body, connectStatus, err) != 0) {
        return tavms::fail(function, __LINE__, err, tavms::kKeepCode, "%s",
                           tavms::kExchangeFailed);
    }
    unsigned char rcvHead[tavms::header::kSize];
    // The header is read on its own and with any data size accepted, because the number of records
    // is known only from the size it carries.
    if (self._TavMs_commnHeadRcv(self._socket, rcvHead, list.commandType, 0,
                                 tavms::kAnyDataSize, err) != 0) {
        return tavms::fail(function, __LINE__, err, tavms::kKeepCode,
                           "_TavMs_commnHeadRcv()");
    }
    const unsigned dataSize = tavms::readLE32(rcvHead + tavms::header::kDataSize);
    TAVMS_TRACE(function, "sizeof(%s)=[%d] rcvHead.dataSize=[%d]\n",
                list.recordName, list.recordSize, int(dataSize));
    // A size that is no whole number of records is refused before anything is allocated: with
    // records of 100 bytes, 250 would leave 50 over.
    if (dataSize % unsigned(list.recordSize) != 0) {
        TAVMS_TRACE(function, "sizeof(%s)=[%d] rcvHead.dataSize=[%d]\n",
                    list.recordName, list.recordSize, int(dataSize));
        return tavms::fail(function, __LINE__, err, tavms::kInternal);
    }
    const int n = int(dataSize / unsigned(list.recordSize));
    // An empty response gives count 0 together with a non-null one-byte buffer, so a caller has to
    // go by count and not by the pointer.
    count = n;
    *records = static_cast<Record *>(allocateRecords(unsigned(n), list.recordSize));
    if (*records == nullptr) {
        return tavms::fail(function, __LINE__, err, tavms::kInternal);
    }
    // count and *records are already set at this point, so they hold values even when receiving
    // the records fails.
    if (receiveRecords(self, list, rcvHead, n,
                       reinterpret_cast<unsigned char *>(*records), err) != 0) {
        return -1;
    }
    return TavMsFrame::finish(hold, err, function, tavms::kPlainFrame, __LINE__);
}

int TavMsAccess::getAccounts(int selector, char const *const accountName,
                             int selectorValue, int &accountCount,
                             TAV::R01::App::_TavAccount **accounts,
                             int &connectStatus, TAV::ErrCode &err) {
    TavMsHold hold = TavMsFrame::enter(*this, err, kGetAccounts, tavms::kPlainFrame,
                                       __LINE__, accountName, accounts);
    if (!hold.held()) {
        return -1;
    }
    // Checked after the frame is entered, so a failure to enter is reported ahead of a wrong
    // selector, and before the request is built, so a refused selection sends nothing.
    if (!validSelection(selector, selectorValue)) {
        return tavms::fail(kGetAccounts, __LINE__, err, tavms::kBadArgument);
    }
    unsigned char body[requestAt::kSize];
    buildAccountRequest(body, selector, accountName, selectorValue);
    return TavMsOperations::receiveRecordList(hold, kAccountList,
                                              {body, requestAt::kSize},
                                              accountCount, accounts,
                                              connectStatus, err);
}

int TavMsAccess::getAllGroups(int &groupCount, TAV::R01::App::_TavGroup **groups,
                              int &connectStatus, TAV::ErrCode &err) {
    TavMsHold hold = TavMsFrame::enter(*this, err, kGetAllGroups,
                                       tavms::kPlainFrame, __LINE__, groups);
    if (!hold.held()) {
        return -1;
    }
    // This request has no body, and its records are stored just as they arrive.
    return TavMsOperations::receiveRecordList(hold, kGroupList, tavms::kNoBody,
                                              groupCount, groups, connectStatus,
                                              err);
}

int TavMsAccess::setAccount(int updateKind, bool &flag,
                            TAV::R01::App::_TavAccount const &account,
                            TAV::ErrCode *const sideCodes, int &connectStatus,
                            TAV::ErrCode &err) {
    // Done ahead of every return, so that a call refused early does not leave the codes of a
    // previous call in place.
    tavms::resetSideCodes(sideCodes);
    TavMsHold hold = TavMsFrame::enter(*this, err, kSetAccount, tavms::kPlainFrame,
                                       __LINE__, sideCodes);
    if (!hold.held()) {
        return -1;
    }
    // Kinds 1 to 4 pass; 0 and 5 are refused before anything is sent.
    if (!kUpdateKinds.holds(updateKind)) {
        return tavms::fail(kSetAccount, __LINE__, err, tavms::kBadArgument);
    }
    unsigned char body[updateAt::kSize];
    tavms::writeLE32(body + updateAt::kUpdateKind, unsigned(updateKind));
    // The record is copied byte for byte, so the memory layout of _TavAccount is also its layout
    // in the request, and the body must have room for all of it from kAccount on.
    memcpy(body + updateAt::kAccount, &account, sizeof account);
    // Gives sideResultRequest a separate buffer of the body's size for the encoded form; the
    // account data must not travel plain.
    unsigned char encoded[updateAt::kSize];
    return TavMsOperations::sideResultRequest(hold, kSetAccount,
                                              command::kSetAccount,
                                              {body, updateAt::kSize}, encoded,
                                              flag, sideCodes, connectStatus,
                                              err);
}

} // namespace MTL
} // namespace TAV
