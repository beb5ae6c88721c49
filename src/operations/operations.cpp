// The steps that several request files share.
#include <string.h>

#include "call/frame.h"
#include "outcome/report.h"
#include "operations/operations.h"
#include "body_layouts.h"

namespace TAV {
namespace MTL {

// Gives updates that answer with a flag and two per-side codes one common path: sideResultRequest
// runs the exchange and decodes the response, and failKeepingSideCodes ends a failed one,
// converting the codes after the report and returning the report's result.
int TavMsOperations::failKeepingSideCodes(TAV::ErrCode &err,
                                          const char *function, int line,
                                          const unsigned char *codes,
                                          TAV::ErrCode *sideCodes) {
    const int failed = tavms::fail(function, line, err, tavms::kKeepCode, "%s",
                                   tavms::kExchangeFailed);
    tavms::convertSideCodes(codes, sideCodes);
    return failed;
}

int TavMsOperations::sideResultRequest(TavMsHold &hold, const char *function,
                                       unsigned char commandType,
                                       tavms::Body body, void *encoded,
                                       bool &flag, TAV::ErrCode *sideCodes,
                                       int &connectStatus, TAV::ErrCode &err) {
    namespace resultAt = tavms::sideResult;
    tavms::Heads heads;
    unsigned char response[resultAt::kSize] = {};
    if (exchangeEncoded(hold.access(), heads, commandType, body, encoded,
                        {response, resultAt::kSize}, connectStatus, err) != 0) {
        return failKeepingSideCodes(err, function, __LINE__,
                                    response + resultAt::kCodes, sideCodes);
    }
    flag = response[resultAt::kFlag] != 0;
    tavms::convertSideCodes(response + resultAt::kCodes, sideCodes);
    return TavMsFrame::finish(hold, err, function, tavms::kPlainFrame, __LINE__);
}

} // namespace MTL
} // namespace TAV
