// The call frame every exported request runs in: the result set to success,
// the request semaphore held around the exchange, and the final verdict
// turned into 0 or -1.
#ifndef TAVMS_ACCESS_FRAME_H
#define TAVMS_ACCESS_FRAME_H

#include "TavMsAccess.h"

namespace tavms {

// The frame messages of one request for its four frame checks.
struct FrameText {
    const char *noSemaphore;
    const char *waitFailed;
    const char *releaseFailed;
    const char *serverError;
};
constexpr FrameText kPlainFrame = {"", "", "", ""};

} // namespace tavms

namespace TAV {
namespace MTL {

struct TavMsFrame {
    // Sets `err` to success, checks for the semaphore and takes it.
    // 0 when the semaphore is held; -1 after its report otherwise.
    static int enter(TavMsAccess &self, TAV::ErrCode &err,
                     const char *function, const tavms::FrameText &text,
                     int line);
    // Reports `message` under `function`, releases the semaphore without
    // looking at the result and returns -1.
    static int fail(TavMsAccess &self, TAV::ErrCode &err, const char *function,
                    int line, const char *message);
    // Records `value` in `err`, then fails as fail() with an empty message.
    static int failWith(TavMsAccess &self, TAV::ErrCode &err,
                        const char *function, int line,
                        unsigned long long value);
    // Releases the semaphore and turns a failure code held into -1.
    static int finish(TavMsAccess &self, TAV::ErrCode &err,
                      const char *function, const tavms::FrameText &text,
                      int line);
    // Reports a failed null-pointer check (after its trace line) and fails.
    static int failNull(TavMsAccess &self, TAV::ErrCode &err,
                        const char *function, int line, int paramNum);
    // Releases the semaphore without looking at the result.
    static void release(TavMsAccess &self);
};

} // namespace MTL
} // namespace TAV

#endif
