// The call frame every exported request runs in: the result set to success,
// the pointers the request names checked, the request semaphore held around
// the exchange, and the final verdict turned into 0 or -1.
#ifndef TAVMS_CALL_FRAME_H
#define TAVMS_CALL_FRAME_H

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

// The request semaphore as one request holds it. Leaving the scope releases
// it without looking at the result, so every failure path simply returns;
// finish() hands it back and looks.
struct TavMsHold {
    explicit TavMsHold(TavMsAccess *held) : self(held) {}
    TavMsHold(TavMsHold &&other) : self(other.self) { other.self = nullptr; }
    TavMsHold(const TavMsHold &) = delete;
    TavMsHold &operator=(const TavMsHold &) = delete;
    ~TavMsHold();

    bool held() const { return self != nullptr; }
    TavMsAccess &access() const { return *self; }

    TavMsAccess *self;  // null once released, or when never taken
};

struct TavMsFrame {
    // Sets `err` to success, takes the semaphore and checks that none of
    // `pointers` is null. A hold that is not held() after the report when
    // any of that fails.
    template <class... Pointers>
    static TavMsHold enter(TavMsAccess &self, TAV::ErrCode &err,
                           const char *function, const tavms::FrameText &text,
                           int line, Pointers... pointers) {
        TavMsHold hold = take(self, err, function, text, line);
        if (!hold.held() ||
            checkPointers(self, err, function, line, pointers...) == 0) {
            return hold;
        }
        return TavMsHold(nullptr);
    }
    // Hands the semaphore back and turns a failure code held into -1.
    static int finish(TavMsHold &hold, TAV::ErrCode &err, const char *function,
                      const tavms::FrameText &text, int line);
    // Releases the semaphore without looking at the result.
    static void release(TavMsAccess &self);

    // The null check alone, for a request that checks a value first: 0,
    // or -1 after the report when one of `pointers` is null.
    template <class... Pointers>
    static int checkPointers(TavMsAccess &self, TAV::ErrCode &err,
                             const char *function, int line,
                             Pointers... pointers) {
        if constexpr (sizeof...(pointers) == 0) {
            return 0;
        } else {
            int paramNum = 0;
            if (self._TavMs_chkParamNull(&paramNum, pointers...,
                                         &self._paramListEnd) == 0) {
                return 0;
            }
            return failNull(err, function, line, paramNum);
        }
    }

private:
    static TavMsHold take(TavMsAccess &self, TAV::ErrCode &err,
                          const char *function, const tavms::FrameText &text,
                          int line);
    // Reports a failed null-pointer check (after its trace line) and fails.
    static int failNull(TAV::ErrCode &err, const char *function, int line,
                        int paramNum);
};

} // namespace MTL
} // namespace TAV

#endif
