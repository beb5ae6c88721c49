// The call frame that every exported request runs in: the result set to
// success, the request semaphore held around the exchange, and the final
// verdict turned into 0 or -1.
#include "call/frame.h"
#include "outcome/codes.h"
#include "outcome/report.h"
#include "platform/platform.h"

namespace TAV {
namespace MTL {

TavMsHold::~TavMsHold() {
    if (self != nullptr) {
        TavMsFrame::release(*self);
    }
}

TavMsHold TavMsFrame::take(TavMsAccess &self, TAV::ErrCode &err,
                           const char *function, const tavms::FrameText &text,
                           int line) {
    err.code = tavms::kSuccess;
    tavms::platform::sys.reportBudgetReset();
    if (self._hSem == nullptr) {
        tavms::fail(function, line, err, tavms::kInternal, "%s", text.noSemaphore);
        return TavMsHold(nullptr);
    }
    if (tavms::platform::sys.semaphoreWait(self._hSem) != 0) {
        tavms::fail(function, line, err, tavms::kInternal, "%s", text.waitFailed);
        return TavMsHold(nullptr);
    }
    return TavMsHold(&self);
}

void TavMsFrame::release(TavMsAccess &self) {
    tavms::platform::sys.semaphoreRelease(self._hSem);
}

int TavMsFrame::failNull(TAV::ErrCode &err, const char *function, int line,
                         int paramNum) {
    TAVMS_TRACE(function, "NULL ParamNum=[%d]\n", paramNum);
    return tavms::fail(function, line, err, tavms::kBadArgument);
}

int TavMsFrame::finish(TavMsHold &hold, TAV::ErrCode &err, const char *function,
                       const tavms::FrameText &text, int line) {
    TavMsAccess &self = hold.access();
    hold.self = nullptr;
    if (tavms::platform::sys.semaphoreRelease(self._hSem) != 0) {
        return tavms::fail(function, line, err, tavms::kInternal, "%s",
                           text.releaseFailed);
    }
    if (err.code != tavms::kSuccess) {
        return tavms::fail(function, line, err, tavms::kKeepCode, "%s",
                           text.serverError);
    }
    return 0;
}

} // namespace MTL
} // namespace TAV
