// Result codes of this library and the helpers that record them.
#ifndef TAVMS_ACCESS_CODES_H
#define TAVMS_ACCESS_CODES_H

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

// The value printed where a report concerns no code.
extern const TAV::ErrCode kNoCode;

// The source-file name that every report line and trace carries.
constexpr const char kFileName[] = "libTavMtlComm";

inline TAV::ErrCode makeCode(unsigned long long value) {
    TAV::ErrCode c;
    c.code = value;
    return c;
}

} // namespace tavms

#endif
