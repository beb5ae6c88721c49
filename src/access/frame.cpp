// The call frame that every exported request runs in: the result set to
// success, the request semaphore held around the exchange, and the final
// verdict turned into 0 or -1.
#include "access/internal.h"

namespace TAV {
namespace MTL {

int TavMsInternal::enter(TavMsAccess &self, TAV::ErrCode &err,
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

int TavMsInternal::fail(TavMsAccess &self, TAV::ErrCode &err,
                        const char *function, int line, const char *message) {
    tavms::errorReport(function, line, &err, "%s", message);
    tavms::platform::sys.semaphoreRelease(self._hSem);
    return -1;
}

int TavMsInternal::failNull(TavMsAccess &self, TAV::ErrCode &err,
                            const char *function, int line, int paramNum) {
    TAVMS_TRACE(function, "NULL ParamNum=[%d]\n", paramNum);
    tavms::setCode(err, tavms::kBadArgument);
    return fail(self, err, function, line, "");
}

int TavMsInternal::finish(TavMsAccess &self, TAV::ErrCode &err,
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
