// Configuration, status and domain requests: one exchange each.
#include <string.h>

#include "access/internal.h"
#include "wire/header.h"

namespace TAV {
namespace MTL {

namespace {

constexpr const char kGetConfig[] = "TAV::MTL::TavMsAccess::getConfig";
constexpr const char kSetConfig[] = "TAV::MTL::TavMsAccess::setConfig";
constexpr const char kGetDisplayData[] = "TAV::MTL::TavMsAccess::getDisplayData";
constexpr const char kGetPingResult[] = "TAV::MTL::TavMsAccess::getPingResult";
constexpr const char kGetCurrentDomain[] =
    "TAV::MTL::TavMsAccess::getCurrentDomain";
constexpr const char kSetDomain[] = "TAV::MTL::TavMsAccess::setDomain";
constexpr const char kRequestOperation[] =
    "TAV::MTL::TavMsAccess::requestOperation";
constexpr const char kExchangeFailed[] = "_TavMs_commonSndRcv()";

// Command types of these requests.
constexpr unsigned char kCmdDisplayData = 11;
constexpr unsigned char kCmdGetConfig = 12;
constexpr unsigned char kCmdSetConfig = 13;
constexpr unsigned char kCmdSetDomain = 15;
constexpr unsigned char kCmdPingResult = 19;
constexpr unsigned char kCmdOperation = 20;
constexpr unsigned char kCmdCurrentDomain = 21;

// The configuration envelope: the record, then two 32-bit words.
constexpr int kConfigSize = int(sizeof(TAV::R01::App::_TavConfig));
constexpr int kEnvelopeSize = kConfigSize + 8;
// The per-side result body: a flag byte, then the codes of X and Y at 8.
constexpr int kSideResultSize = 24;
constexpr int kSideCodesOffset = 8;
// The current-domain response: two records, a flag byte, the side codes.
constexpr int kDomainRecordSize = int(sizeof(TAV::R01::App::_TavCurrentDomain));
constexpr int kCurrentDomainSize = 552;
constexpr int kCurrentDomainFlag = 528;
constexpr int kCurrentDomainCodes = 536;

static_assert(kEnvelopeSize == 1592, "configuration envelope");
static_assert(2 * kDomainRecordSize == kCurrentDomainFlag, "domain layout");

using Frame = TavMsInternal;

} // namespace

int TavMsAccess::getConfig(TAV::R01::App::_TavConfig &config, int &configWord,
                           int &connectStatus, TAV::ErrCode &err) {
    if (Frame::enter(*this, err, kGetConfig, tavms::kPlainFrame, __LINE__) != 0) {
        return -1;
    }
    unsigned char sndHead[tavms::header::kSize];
    unsigned char rcvHead[tavms::header::kSize];
    unsigned char envelope[kEnvelopeSize];
    memset(envelope, 0, sizeof envelope);
    if (_TavMs_commonSndRcv(sndHead, rcvHead, nullptr, kCmdGetConfig, 0, 0, 0, 0,
                            0, nullptr, nullptr, kEnvelopeSize, envelope,
                            connectStatus, err) != 0) {
        return Frame::fail(*this, err, kGetConfig, __LINE__, kExchangeFailed);
    }
    memcpy(&config, envelope, kConfigSize);
    configWord = int(tavms::readLE32(envelope + kConfigSize));
    return Frame::finish(*this, err, kGetConfig, tavms::kPlainFrame, __LINE__);
}

int TavMsAccess::setConfig(const TAV::R01::App::_TavConfig &config,
                           unsigned char configByte, int configMode, bool &flag,
                           int &connectStatus, TAV::ErrCode *const sideCodes,
                           TAV::ErrCode &err) {
    if (Frame::enter(*this, err, kSetConfig, tavms::kPlainFrame, __LINE__) != 0) {
        return -1;
    }
    if (unsigned(configMode) > 1) {
        tavms::setCode(err, tavms::kBadArgument);
        return Frame::fail(*this, err, kSetConfig, __LINE__, "");
    }
    int paramNum = 0;
    if (_TavMs_chkParamNull(&paramNum, sideCodes, &_paramListEnd) != 0) {
        return Frame::failNull(*this, err, kSetConfig, __LINE__, paramNum);
    }
    unsigned char envelope[kEnvelopeSize];
    memset(envelope, 0, sizeof envelope);
    memcpy(envelope, &config, kConfigSize);
    envelope[kConfigSize] = configByte;
    tavms::writeLE32(envelope + kConfigSize + 4, unsigned(configMode));
    unsigned char sndHead[tavms::header::kSize];
    unsigned char rcvHead[tavms::header::kSize];
    unsigned char response[kSideResultSize];
    memset(response, 0, sizeof response);
    if (_TavMs_commonSndRcv(sndHead, rcvHead, nullptr, kCmdSetConfig, 0, 0, 0,
                            kEnvelopeSize, 0, envelope, nullptr, kSideResultSize,
                            response, connectStatus, err) != 0) {
        tavms::errorReport(kSetConfig, __LINE__, &err, "%s", kExchangeFailed);
        tavms::convertSideCodes(response + kSideCodesOffset, sideCodes);
        tavms::platform::sys.semaphoreRelease(_hSem);
        return -1;
    }
    flag = response[0] != 0;
    tavms::convertSideCodes(response + kSideCodesOffset, sideCodes);
    return Frame::finish(*this, err, kSetConfig, tavms::kPlainFrame, __LINE__);
}

int TavMsAccess::getDisplayData(TAV::R01::App::_TavDisplayData &displayData,
                                int &connectStatus, TAV::ErrCode &err) {
    return TavMsInternal::getRecord(*this, kGetDisplayData, kCmdDisplayData,
                                    &displayData, int(sizeof displayData),
                                    connectStatus, err);
}

int TavMsAccess::getPingResult(TAV::R01::App::_TavPingResult &pingResult,
                               int &connectStatus, TAV::ErrCode &err) {
    return TavMsInternal::getRecord(*this, kGetPingResult, kCmdPingResult,
                                    &pingResult, int(sizeof pingResult),
                                    connectStatus, err);
}

// The two requests whose response is one record, received straight into
// the caller's record (which only a complete body overwrites).
int TavMsInternal::getRecord(TavMsAccess &self, const char *function,
                             unsigned char commandType, void *record, int size,
                             int &connectStatus, TAV::ErrCode &err) {
    if (enter(self, err, function, tavms::kPlainFrame, __LINE__) != 0) {
        return -1;
    }
    unsigned char sndHead[tavms::header::kSize];
    unsigned char rcvHead[tavms::header::kSize];
    if (self._TavMs_commonSndRcv(sndHead, rcvHead, nullptr, commandType, 0, 0, 0,
                                 0, 0, nullptr, nullptr, size, record,
                                 connectStatus, err) != 0) {
        return fail(self, err, function, __LINE__, kExchangeFailed);
    }
    return finish(self, err, function, tavms::kPlainFrame, __LINE__);
}

int TavMsAccess::getCurrentDomain(bool &flag,
                                  TAV::R01::App::_TavCurrentDomain *currentDomain,
                                  int &connectStatus,
                                  TAV::ErrCode *const sideCodes,
                                  TAV::ErrCode &err) {
    if (Frame::enter(*this, err, kGetCurrentDomain, tavms::kPlainFrame, __LINE__) != 0) {
        return -1;
    }
    int paramNum = 0;
    if (_TavMs_chkParamNull(&paramNum, currentDomain, sideCodes,
                            &_paramListEnd) != 0) {
        return Frame::failNull(*this, err, kGetCurrentDomain, __LINE__, paramNum);
    }
    unsigned char sndHead[tavms::header::kSize];
    unsigned char rcvHead[tavms::header::kSize];
    unsigned char response[kCurrentDomainSize];
    memset(response, 0, sizeof response);
    if (_TavMs_commonSndRcv(sndHead, rcvHead, nullptr, kCmdCurrentDomain, 0, 0,
                            0, 0, 0, nullptr, nullptr, kCurrentDomainSize,
                            response, connectStatus, err) != 0) {
        return Frame::fail(*this, err, kGetCurrentDomain, __LINE__, kExchangeFailed);
    }
    if (Frame::finish(*this, err, kGetCurrentDomain, tavms::kPlainFrame, __LINE__) != 0) {
        return -1;
    }
    // Delivered only once the whole request has succeeded.
    flag = response[kCurrentDomainFlag] != 0;
    memcpy(&currentDomain[0], response, kDomainRecordSize);
    memcpy(&currentDomain[1], response + kDomainRecordSize, kDomainRecordSize);
    tavms::convertSideCodes(response + kCurrentDomainCodes, sideCodes);
    return 0;
}

int TavMsAccess::setDomain(const TAV::R01::App::_TavDomain &domain, bool &flag,
                           TAV::ErrCode *const sideCodes, int &connectStatus,
                           TAV::ErrCode &err) {
    if (sideCodes != nullptr) {
        sideCodes[0].code = tavms::kSuccess;
        sideCodes[1].code = tavms::kSuccess;
    }
    if (Frame::enter(*this, err, kSetDomain, tavms::kPlainFrame, __LINE__) != 0) {
        return -1;
    }
    int paramNum = 0;
    if (_TavMs_chkParamNull(&paramNum, sideCodes, &_paramListEnd) != 0) {
        return Frame::failNull(*this, err, kSetDomain, __LINE__, paramNum);
    }
    unsigned char sndHead[tavms::header::kSize];
    unsigned char rcvHead[tavms::header::kSize];
    unsigned char response[kSideResultSize];
    memset(response, 0, sizeof response);
    if (_TavMs_commonSndRcv(sndHead, rcvHead, nullptr, kCmdSetDomain, 0, 0, 0,
                            unsigned(sizeof domain), 0, &domain, nullptr,
                            kSideResultSize, response, connectStatus, err) != 0) {
        tavms::errorReport(kSetDomain, __LINE__, &err, "%s", kExchangeFailed);
        tavms::convertSideCodes(response + kSideCodesOffset, sideCodes);
        tavms::platform::sys.semaphoreRelease(_hSem);
        return -1;
    }
    flag = response[0] != 0;
    tavms::convertSideCodes(response + kSideCodesOffset, sideCodes);
    return Frame::finish(*this, err, kSetDomain, tavms::kPlainFrame, __LINE__);
}

int TavMsAccess::requestOperation(const TAV::R01::App::_TavOperation &operation,
                                  int &connectStatus, TAV::ErrCode &err) {
    if (Frame::enter(*this, err, kRequestOperation, tavms::kPlainFrame, __LINE__) != 0) {
        return -1;
    }
    unsigned char sndHead[tavms::header::kSize];
    unsigned char rcvHead[tavms::header::kSize];
    if (_TavMs_commonSndRcv(sndHead, rcvHead, nullptr, kCmdOperation, 0, 0, 0,
                            unsigned(sizeof operation), 0, &operation, nullptr, 0,
                            nullptr, connectStatus, err) != 0) {
        return Frame::fail(*this, err, kRequestOperation, __LINE__, kExchangeFailed);
    }
    return Frame::finish(*this, err, kRequestOperation, tavms::kPlainFrame, __LINE__);
}

} // namespace MTL
} // namespace TAV
