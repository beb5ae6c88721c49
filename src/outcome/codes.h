// Result codes of this library and the helpers that record them.
#ifndef TAVMS_OUTCOME_CODES_H
#define TAVMS_OUTCOME_CODES_H

#include "TavMsAccess.h"

namespace tavms {

constexpr unsigned long long kTagWord = 0x80000054ULL;
constexpr unsigned long long kOwnBase = kTagWord << 32;

// Code N of this library.
constexpr unsigned long long code(unsigned int n) { return kOwnBase + n; }

constexpr unsigned long long kSuccess = code(0);
constexpr unsigned long long kBadArgument = code(1);
constexpr unsigned long long kAlreadyConnected = code(2);
constexpr unsigned long long kTimeout = code(3);
constexpr unsigned long long kNoConnection = code(4);
constexpr unsigned long long kServerBusy = code(7);
constexpr unsigned long long kInternal = code(10);
constexpr unsigned long long kNoSide = code(12);
constexpr unsigned long long kClientWordChanged = code(13);
constexpr unsigned long long kTailWordChanged = code(14);
constexpr unsigned long long kNotConnected = code(16);
constexpr unsigned long long kSocketFailedConnecting = code(17);
constexpr unsigned long long kNoSideForced = code(24);
constexpr unsigned long long kSideStopped = code(25);

// The code that results from holding `prev` and recording `set`: the first
// failure of this library wins unless `force`, and a server code held is
// converted into the library's.
unsigned long long filter(unsigned long long prev, unsigned long long set,
                          bool force);
// Converts `count` server codes into library codes.
void filterArray(const unsigned long long *src, TAV::ErrCode *dst, int count);

// Records code `value` in `err` unless a failure of this library is held.
inline void setCode(TAV::ErrCode &err, unsigned long long value) {
    err.code = filter(err.code, value, false);
}

// Records `value` over a failure of this library held: the rare step whose
// verdict is meant to replace an earlier one.
inline void forceCode(TAV::ErrCode &err, unsigned long long value) {
    err.code = filter(err.code, value, true);
}

// Replaces whatever `err` holds with the server's code from a response
// header, converted into the library's: once the server has answered, its
// verdict is the request's, and a code held from before is dropped
// deliberately (the caller reports it first where it matters).
inline void takeServerCode(TAV::ErrCode &err, unsigned long long serverCode) {
    err.code = filter(serverCode, kInternal, false);
}

} // namespace tavms

#endif
