// Configuration, status and domain requests: one exchange each.
#include <string.h>

#include "call/frame.h"
#include "outcome/report.h"
#include "operations/operations.h"
#include "body_layouts.h"

namespace TAV {
namespace MTL {

namespace {

// setConfig's modes are 0 and 1.
constexpr unsigned kLastConfigMode = 1;
namespace envelopeAt = tavms::configEnvelope;
namespace domainAt = tavms::currentDomain;

} // namespace

// The response is taken into a local envelope, so config and configWord stay as they were when the
// exchange fails. They are filled in before finish runs, so they may already be new when finish
// reports an error.
int TavMsAccess::getConfig(TAV::R01::App::_TavConfig &config, int &configWord,
                           int &connectStatus, TAV::ErrCode &err) {
    TavMsHold hold =
        TavMsFrame::enter(*this, err, kGetConfig, tavms::kPlainFrame, __LINE__);
    if (!hold.held()) {
        return -1;
    }
    tavms::Heads heads;
    unsigned char envelope[envelopeAt::kSize];
    memset(envelope, 0, sizeof envelope);
    if (TavMsOperations::exchange(*this, heads, command::kGetConfig, tavms::kNoBody,
                                  {envelope, envelopeAt::kSize}, connectStatus,
                                  err) != 0) {
        return tavms::fail(kGetConfig, __LINE__, err, tavms::kKeepCode, "%s",
                           tavms::kExchangeFailed);
    }
    // The record sits inside the envelope with the config word as a separate field, which is why
    // the response cannot be received straight into config.
    memcpy(&config, envelope + envelopeAt::kRecord, envelopeAt::kRecordSize);
    configWord = int(tavms::readLE32(envelope + envelopeAt::kConfigWord));
    return TavMsFrame::finish(hold, err, kGetConfig, tavms::kPlainFrame, __LINE__);
}

// Checks its arguments in two steps: enter is not given sideCodes, so that the mode can be tested
// before the pointer.
int TavMsAccess::setConfig(const TAV::R01::App::_TavConfig &config,
                           unsigned char configByte, int configMode, bool &flag,
                           int &connectStatus, TAV::ErrCode *const sideCodes,
                           TAV::ErrCode &err) {
    TavMsHold hold = TavMsFrame::enter(*this, err, kSetConfig, tavms::kPlainFrame,
                                       __LINE__);
    if (!hold.held()) {
        return -1;
    }
    // The mode is refused before the side codes are looked at, so a call
    // wrong in both ways is reported for its mode.
    if (unsigned(configMode) > kLastConfigMode) {
        // A negative mode ends here too, because the cast turns -1 into 4294967295, which is above
        // 1. One comparison therefore covers both ends of the range.
        return tavms::fail(kSetConfig, __LINE__, err, tavms::kBadArgument);
    }
    // Has to come before sideResultRequest, which is handed sideCodes to deliver the results.
    if (TavMsFrame::checkPointers(*this, err, kSetConfig, __LINE__, sideCodes) != 0) {
        return -1;
    }
    unsigned char envelope[envelopeAt::kSize];
    // Envelope bytes that none of the writes below covers go out as zeros and not as leftover
    // stack contents.
    memset(envelope, 0, sizeof envelope);
    memcpy(envelope + envelopeAt::kRecord, &config, envelopeAt::kRecordSize);
    envelope[envelopeAt::kConfigByte] = configByte;
    tavms::writeLE32(envelope + envelopeAt::kConfigMode, unsigned(configMode));
    // The null stands where setAccount passes its buffer for the encoded form; the configuration
    // is sent without one.
    return TavMsOperations::sideResultRequest(hold, kSetConfig, command::kSetConfig,
                                              {envelope, envelopeAt::kSize},
                                              nullptr, flag, sideCodes,
                                              connectStatus, err);
}

// The size of the caller's structure is also the body size expected from the server, so a change
// to _TavDisplayData changes what response is accepted.
int TavMsAccess::getDisplayData(TAV::R01::App::_TavDisplayData &displayData,
                                int &connectStatus, TAV::ErrCode &err) {
    return TavMsOperations::getRecord(*this, kGetDisplayData,
                                      command::kGetDisplayData, &displayData,
                                      int(sizeof displayData), connectStatus, err);
}

// Differs from getDisplayData only in command and record type; the frame, the exchange and the
// error reports all come from getRecord.
int TavMsAccess::getPingResult(TAV::R01::App::_TavPingResult &pingResult,
                               int &connectStatus, TAV::ErrCode &err) {
    return TavMsOperations::getRecord(*this, kGetPingResult,
                                      command::kGetPingResult, &pingResult,
                                      int(sizeof pingResult), connectStatus, err);
}

// The two requests whose response is one record, received straight into
// the caller's record (which only a complete body overwrites).
int TavMsOperations::getRecord(TavMsAccess &self, const char *function,
                               unsigned char commandType, void *record,
                               int size, int &connectStatus, TAV::ErrCode &err) {
    // The frame is entered here and not in the public methods, so those must not enter it
    // themselves before calling.
    TavMsHold hold =
        TavMsFrame::enter(self, err, function, tavms::kPlainFrame, __LINE__);
    if (!hold.held()) {
        return -1;
    }
    tavms::Heads heads;
    // No staging copy is made: record must point to at least size writable bytes that stay valid
    // until the call returns.
    if (exchange(self, heads, commandType, tavms::kNoBody, {record, size},
                 connectStatus, err) != 0) {
        return tavms::fail(function, __LINE__, err, tavms::kKeepCode, "%s",
                           tavms::kExchangeFailed);
    }
    return TavMsFrame::finish(hold, err, function, tavms::kPlainFrame, __LINE__);
}

int TavMsAccess::getCurrentDomain(bool &flag,
                                  TAV::R01::App::_TavCurrentDomain *currentDomain,
                                  int &connectStatus,
                                  TAV::ErrCode *const sideCodes,
                                  TAV::ErrCode &err) {
    TavMsHold hold = TavMsFrame::enter(*this, err, kGetCurrentDomain,
                                       tavms::kPlainFrame, __LINE__,
                                       currentDomain, sideCodes);
    if (!hold.held()) {
        return -1;
    }
    tavms::Heads heads;
    unsigned char response[domainAt::kSize] = {};
    if (TavMsOperations::exchange(*this, heads, command::kGetCurrentDomain,
                                  tavms::kNoBody, {response, domainAt::kSize},
                                  connectStatus, err) != 0) {
        return tavms::fail(kGetCurrentDomain, __LINE__, err, tavms::kKeepCode,
                           "%s", tavms::kExchangeFailed);
    }
    if (TavMsFrame::finish(hold, err, kGetCurrentDomain, tavms::kPlainFrame,
                           __LINE__) != 0) {
        return -1;
    }
    // Delivered only once the whole request has succeeded.
    flag = response[domainAt::kFlag] != 0;
    memcpy(&currentDomain[0], response + domainAt::kRecordX, domainAt::kRecordSize);
    memcpy(&currentDomain[1], response + domainAt::kRecordY, domainAt::kRecordSize);
    tavms::convertSideCodes(response + domainAt::kCodes, sideCodes);
    return 0;
}

int TavMsAccess::setDomain(const TAV::R01::App::_TavDomain &domain, bool &flag,
                           TAV::ErrCode *const sideCodes, int &connectStatus,
                           TAV::ErrCode &err) {
    // Comes before enter for the same reason as in setAccount: the early return below must not
    // leave old codes behind.
    tavms::resetSideCodes(sideCodes);
    TavMsHold hold = TavMsFrame::enter(*this, err, kSetDomain, tavms::kPlainFrame,
                                       __LINE__, sideCodes);
    if (!hold.held()) {
        return -1;
    }
    // The caller's structure itself is the request body, with no envelope around it, so the layout
    // and size of _TavDomain are what the server receives.
    return TavMsOperations::sideResultRequest(hold, kSetDomain, command::kSetDomain,
                                              {&domain, unsigned(sizeof domain)},
                                              nullptr, flag, sideCodes,
                                              connectStatus, err);
}

int TavMsAccess::requestOperation(const TAV::R01::App::_TavOperation &operation,
                                  int &connectStatus, TAV::ErrCode &err) {
    TavMsHold hold = TavMsFrame::enter(*this, err, kRequestOperation,
                                       tavms::kPlainFrame, __LINE__);
    if (!hold.held()) {
        return -1;
    }
    tavms::Heads heads;
    // Only the request carries a body. With no response data to unpack, the caller learns the
    // outcome from the return value, connectStatus and err.
    if (TavMsOperations::exchange(*this, heads, command::kRequestOperation,
                                  {&operation, unsigned(sizeof operation)},
                                  tavms::kNoReply, connectStatus, err) != 0) {
        return tavms::fail(kRequestOperation, __LINE__, err, tavms::kKeepCode,
                           "%s", tavms::kExchangeFailed);
    }
    return TavMsFrame::finish(hold, err, kRequestOperation, tavms::kPlainFrame,
                              __LINE__);
}

} // namespace MTL
} // namespace TAV
