// The steps that several request files share.
#include <string.h>

#include "access/frame.h"
#include "access/report.h"
#include "operations/operations.h"
#include "wire/layouts.h"

namespace TAV {
namespace MTL {

int TavMsOperations::failKeepingSideCodes(TavMsAccess &self, TAV::ErrCode &err,
                                          const char *function, int line,
                                          const unsigned char *codes,
                                          TAV::ErrCode *sideCodes) {
    tavms::errorReport(function, line, &err, "%s", tavms::kExchangeFailed);
    tavms::convertSideCodes(codes, sideCodes);
    TavMsFrame::release(self);
    return -1;
}

int TavMsOperations::sideResultRequest(TavMsAccess &self, const char *function,
                                       unsigned char commandType,
                                       tavms::Body body, void *encoded,
                                       bool &flag, TAV::ErrCode *sideCodes,
                                       int &connectStatus, TAV::ErrCode &err) {
    namespace resultAt = tavms::sideResult;
    tavms::Heads heads;
    unsigned char response[resultAt::kSize];
    memset(response, 0, sizeof response);
    if (exchangeEncoded(self, heads, commandType, body, encoded,
                        {response, resultAt::kSize}, connectStatus, err) != 0) {
        return failKeepingSideCodes(self, err, function, __LINE__,
                                    response + resultAt::kCodes, sideCodes);
    }
    flag = response[resultAt::kFlag] != 0;
    tavms::convertSideCodes(response + resultAt::kCodes, sideCodes);
    return TavMsFrame::finish(self, err, function, tavms::kPlainFrame, __LINE__);
}

} // namespace MTL
} // namespace TAV
