// Result codes of this library and the helpers that record them.
#ifndef TAVMS_OUTCOME_CODES_H
#define TAVMS_OUTCOME_CODES_H

#include "TavMsAccess.h"
#include "result_codes.h"

namespace tavms {

constexpr unsigned long long kTagWord = resultCodes::kTagWord;
constexpr unsigned long long kOwnBase = kTagWord << 32;

// Code N of this library.
constexpr unsigned long long code(unsigned int n) { return kOwnBase + n; }

// The code of this name in the list of codes; a name it lacks fails the
// build.
constexpr unsigned long long named(const char *name) {
    return code(resultCodes::numberOf(name));
}

constexpr unsigned long long kSuccess = named("SUCCESS");
constexpr unsigned long long kBadArgument = named("INVALID_ARGUMENT");
constexpr unsigned long long kAlreadyConnected = named("ALREADY_CONNECTED");
constexpr unsigned long long kTimeout = named("TIMEOUT");
constexpr unsigned long long kNoConnection = named("CONNECT_FAILED");
constexpr unsigned long long kServerBusy = named("SERVER_CODE_51");
constexpr unsigned long long kInternal = named("GENERAL_FAILURE");
constexpr unsigned long long kNoSide = named("NO_SIDE");
constexpr unsigned long long kClientWordChanged = named("CLIENT_WORD_CHANGED");
constexpr unsigned long long kTailWordChanged = named("TAIL_WORD_CHANGED");
constexpr unsigned long long kNotConnected = named("NOT_CONNECTED");
constexpr unsigned long long kSocketFailedConnecting = named("SOCKET_FAILED");
constexpr unsigned long long kNoSideForced = named("NO_SIDE_QUALIFIES");
constexpr unsigned long long kSideStopped = named("SIDE_UNAVAILABLE");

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
