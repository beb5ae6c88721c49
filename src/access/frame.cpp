// The call frame that every exported request runs in: the result set to
// success, the request semaphore held around the exchange, and the final
// verdict turned into 0 or -1.
#include "access/frame.h"
#include "access/codes.h"
#include "access/report.h"
#include "platform/platform.h"

namespace TAV {
namespace MTL {

int TavMsFrame::enter(TavMsAccess &self, TAV::ErrCode &err,
                      const char *function, const tavms::FrameText &text,
                      int line) {
    err.code = tavms::kSuccess;
    if (self._hSem == nullptr) {
        tavms::setCode(err, tavms::kInternal);
        tavms::errorReport(function, line, &err, "%s", text.noSemaphore);
        return -1;
    }
    if (tavms::platform::sys.semaphoreWait(self._hSem) != 0) {
        tavms::setCode(err, tavms::kInternal);
        tavms::errorReport(function, line, &err, "%s", text.waitFailed);
        return -1;
    }
    return 0;
}

void TavMsFrame::release(TavMsAccess &self) {
    tavms::platform::sys.semaphoreRelease(self._hSem);
}

int TavMsFrame::fail(TavMsAccess &self, TAV::ErrCode &err,
                     const char *function, int line, const char *message) {
    tavms::errorReport(function, line, &err, "%s", message);
    release(self);
    return -1;
}

int TavMsFrame::failWith(TavMsAccess &self, TAV::ErrCode &err,
                         const char *function, int line,
                         unsigned long long value) {
    tavms::setCode(err, value);
    return fail(self, err, function, line, "");
}

int TavMsFrame::failNull(TavMsAccess &self, TAV::ErrCode &err,
                         const char *function, int line, int paramNum) {
    TAVMS_TRACE(function, "NULL ParamNum=[%d]\n", paramNum);
    return failWith(self, err, function, line, tavms::kBadArgument);
}

int TavMsFrame::finish(TavMsAccess &self, TAV::ErrCode &err,
                       const char *function, const tavms::FrameText &text,
                       int line) {
    if (tavms::platform::sys.semaphoreRelease(self._hSem) != 0) {
        tavms::setCode(err, tavms::kInternal);
        tavms::errorReport(function, line, &err, "%s", text.releaseFailed);
        return -1;
    }
    if (err.code != tavms::kSuccess) {
        tavms::errorReport(function, line, &err, "%s", text.serverError);
        return -1;
    }
    return 0;
}

} // namespace MTL
} // namespace TAV
