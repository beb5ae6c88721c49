// Accounts and groups: variable-length lists read record by record, and the
// account update. Account data travels XOR-encoded with the request id.
#include <string.h>

#include "access/internal.h"
#include "wire/header.h"

namespace TAV {
namespace MTL {

namespace {

constexpr const char kGetAccounts[] = "TAV::MTL::TavMsAccess::getAccounts";
constexpr const char kGetAllGroups[] = "TAV::MTL::TavMsAccess::getAllGroups";
constexpr const char kSetAccount[] = "TAV::MTL::TavMsAccess::setAccount";

constexpr unsigned char kCmdGetAccounts = 16;
constexpr unsigned char kCmdSetAccount = 17;
constexpr unsigned char kCmdGetAllGroups = 18;

constexpr int kAccountSize = int(sizeof(TAV::R01::App::_TavAccount));
constexpr int kGroupSize = int(sizeof(TAV::R01::App::_TavGroup));
constexpr int kAccountRequestSize = 32;
constexpr int kAccountNameChars = 20;
constexpr int kUpdateSize = 4 + kAccountSize;
constexpr int kSideResultSize = 24;
constexpr int kSideCodesOffset = 8;

namespace p = tavms::platform;
using Frame = TavMsInternal;

void buildAccountRequest(unsigned char *body, int selector,
                         const char *accountName, int selectorValue) {
    memset(body, 0, kAccountRequestSize);
    tavms::writeLE32(body, unsigned(selector));
    // At most 20 characters of the name, always followed by a zero byte.
    for (int i = 0; i < kAccountNameChars && accountName[i] != '\0'; ++i) {
        body[4 + i] = static_cast<unsigned char>(accountName[i]);
    }
    tavms::writeLE32(body + 28, unsigned(selectorValue));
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

} // namespace


int TavMsAccess::getAccounts(int selector, char const *const accountName,
                             int selectorValue, int &accountCount,
                             TAV::R01::App::_TavAccount **accounts,
                             int &connectStatus, TAV::ErrCode &err) {
    if (Frame::enter(*this, err, kGetAccounts, tavms::kPlainFrame, __LINE__) != 0) {
        return -1;
    }
    int paramNum = 0;
    if (_TavMs_chkParamNull(&paramNum, accountName, accounts, &_paramListEnd) != 0) {
        return Frame::failNull(*this, err, kGetAccounts, __LINE__, paramNum);
    }
    if (unsigned(selector) > 1 ||
        (selector == 1 && selectorValue != 1 && selectorValue != 2)) {
        tavms::setCode(err, tavms::kBadArgument);
        return Frame::fail(*this, err, kGetAccounts, __LINE__, "");
    }
    unsigned char body[kAccountRequestSize];
    buildAccountRequest(body, selector, accountName, selectorValue);
    unsigned char sndHead[tavms::header::kSize];
    if (_TavMs_commonSndRcv(sndHead, nullptr, nullptr, kCmdGetAccounts, 0, 0, 0,
                            kAccountRequestSize, 0, body, nullptr, 0, nullptr,
                            connectStatus, err) != 0) {
        return Frame::fail(*this, err, kGetAccounts, __LINE__, "_TavMs_commonSndRcv()");
    }
    unsigned char rcvHead[tavms::header::kSize];
    if (_TavMs_commnHeadRcv(_socket, rcvHead, kCmdGetAccounts, 0, 0, err) != 0) {
        return Frame::fail(*this, err, kGetAccounts, __LINE__, "_TavMs_commnHeadRcv()");
    }
    const unsigned dataSize = tavms::readLE32(rcvHead + tavms::header::kDataSize);
    TAVMS_TRACE(kGetAccounts, "sizeof(TavAccount)=[%d] rcvHead.dataSize=[%d]\n",
                kAccountSize, int(dataSize));
    if (dataSize % kAccountSize != 0) {
        tavms::setCode(err, tavms::kInternal);
        TAVMS_ERROR(kGetAccounts, err, "");
        TAVMS_TRACE(kGetAccounts, "sizeof(TavAccount)=[%d] rcvHead.dataSize=[%d]\n",
                    kAccountSize, int(dataSize));
        p::sys.semaphoreRelease(_hSem);
        return -1;
    }
    const int count = int(dataSize / kAccountSize);
    accountCount = count;
    *accounts = static_cast<TAV::R01::App::_TavAccount *>(
        allocateRecords(unsigned(count), kAccountSize));
    if (*accounts == nullptr) {
        tavms::setCode(err, tavms::kInternal);
        return Frame::fail(*this, err, kGetAccounts, __LINE__, "");
    }
    unsigned char *staging =
        static_cast<unsigned char *>(allocateRecords(unsigned(count), kAccountSize));
    if (staging == nullptr) {
        tavms::setCode(err, tavms::kInternal);
        return Frame::fail(*this, err, kGetAccounts, __LINE__, "");
    }
    for (int k = 0; k < count; ++k) {
        if (_TavMs_rcv(_socket, staging + size_t(k) * kAccountSize, kAccountSize, err,
                       tavms::kNormalRequest) != 0) {
            p::sys.memFree(staging);
            return Frame::fail(*this, err, kGetAccounts, __LINE__, "_TavMs_rcv()");
        }
    }
    // One pass over the whole block: the key position runs on across records.
    if (_TavMs_encrypt(staging, reinterpret_cast<unsigned char *>(*accounts),
                       count * kAccountSize,
                       rcvHead + tavms::header::kRequestId) != 0) {
        p::sys.memFree(staging);
        tavms::setCode(err, tavms::kInternal);
        return Frame::fail(*this, err, kGetAccounts, __LINE__, "");
    }
    p::sys.memFree(staging);
    return Frame::finish(*this, err, kGetAccounts, tavms::kPlainFrame, __LINE__);
}

int TavMsAccess::getAllGroups(int &groupCount, TAV::R01::App::_TavGroup **groups,
                              int &connectStatus, TAV::ErrCode &err) {
    if (Frame::enter(*this, err, kGetAllGroups, tavms::kPlainFrame, __LINE__) != 0) {
        return -1;
    }
    int paramNum = 0;
    if (_TavMs_chkParamNull(&paramNum, groups, &_paramListEnd) != 0) {
        return Frame::failNull(*this, err, kGetAllGroups, __LINE__, paramNum);
    }
    unsigned char sndHead[tavms::header::kSize];
    if (_TavMs_commonSndRcv(sndHead, nullptr, nullptr, kCmdGetAllGroups, 0, 0, 0,
                            0, 0, nullptr, nullptr, 0, nullptr, connectStatus,
                            err) != 0) {
        return Frame::fail(*this, err, kGetAllGroups, __LINE__, "_TavMs_commonSndRcv()");
    }
    unsigned char rcvHead[tavms::header::kSize];
    if (_TavMs_commnHeadRcv(_socket, rcvHead, kCmdGetAllGroups, 0, 0, err) != 0) {
        return Frame::fail(*this, err, kGetAllGroups, __LINE__, "_TavMs_commnHeadRcv()");
    }
    const unsigned dataSize = tavms::readLE32(rcvHead + tavms::header::kDataSize);
    TAVMS_TRACE(kGetAllGroups, "sizeof(TavGroup)=[%d] rcvHead.dataSize=[%d]\n",
                kGroupSize, int(dataSize));
    if (dataSize % kGroupSize != 0) {
        tavms::setCode(err, tavms::kInternal);
        TAVMS_ERROR(kGetAllGroups, err, "");
        TAVMS_TRACE(kGetAllGroups, "sizeof(TavGroup)=[%d] rcvHead.dataSize=[%d]\n",
                    kGroupSize, int(dataSize));
        p::sys.semaphoreRelease(_hSem);
        return -1;
    }
    const int count = int(dataSize / kGroupSize);
    groupCount = count;
    *groups = static_cast<TAV::R01::App::_TavGroup *>(
        allocateRecords(unsigned(count), kGroupSize));
    if (*groups == nullptr) {
        tavms::setCode(err, tavms::kInternal);
        return Frame::fail(*this, err, kGetAllGroups, __LINE__, "");
    }
    unsigned char *records = reinterpret_cast<unsigned char *>(*groups);
    for (int k = 0; k < count; ++k) {
        if (_TavMs_rcv(_socket, records + size_t(k) * kGroupSize, kGroupSize, err,
                       tavms::kNormalRequest) != 0) {
            return Frame::fail(*this, err, kGetAllGroups, __LINE__, "_TavMs_rcv()");
        }
    }
    return Frame::finish(*this, err, kGetAllGroups, tavms::kPlainFrame, __LINE__);
}

int TavMsAccess::setAccount(int updateKind, bool &flag,
                            TAV::R01::App::_TavAccount const &account,
                            TAV::ErrCode *const sideCodes, int &connectStatus,
                            TAV::ErrCode &err) {
    if (sideCodes != nullptr) {
        sideCodes[0].code = tavms::kSuccess;
        sideCodes[1].code = tavms::kSuccess;
    }
    if (Frame::enter(*this, err, kSetAccount, tavms::kPlainFrame, __LINE__) != 0) {
        return -1;
    }
    int paramNum = 0;
    if (_TavMs_chkParamNull(&paramNum, sideCodes, &_paramListEnd) != 0) {
        return Frame::failNull(*this, err, kSetAccount, __LINE__, paramNum);
    }
    if (unsigned(updateKind) - 1U > 3U) {
        tavms::setCode(err, tavms::kBadArgument);
        return Frame::fail(*this, err, kSetAccount, __LINE__, "");
    }
    unsigned char body[kUpdateSize];
    tavms::writeLE32(body, unsigned(updateKind));
    memcpy(body + 4, &account, kAccountSize);
    unsigned char encoded[kUpdateSize];
    unsigned char sndHead[tavms::header::kSize];
    unsigned char rcvHead[tavms::header::kSize];
    unsigned char response[kSideResultSize];
    memset(response, 0, sizeof response);
    if (_TavMs_commonSndRcv(sndHead, rcvHead, nullptr, kCmdSetAccount, 0, 0, 0,
                            kUpdateSize, 0, body, encoded, kSideResultSize,
                            response, connectStatus, err) != 0) {
        tavms::errorReport(kSetAccount, __LINE__, &err, "%s", "_TavMs_commonSndRcv()");
        tavms::convertSideCodes(response + kSideCodesOffset, sideCodes);
        p::sys.semaphoreRelease(_hSem);
        return -1;
    }
    flag = response[0] != 0;
    tavms::convertSideCodes(response + kSideCodesOffset, sideCodes);
    return Frame::finish(*this, err, kSetAccount, tavms::kPlainFrame, __LINE__);
}

} // namespace MTL
} // namespace TAV
