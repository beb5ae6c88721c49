// The 64-byte message header, the same layout for requests and responses
// (wire_protocol.h), and the request types its command chooses.
#ifndef TAVMS_WIRE_HEADER_H
#define TAVMS_WIRE_HEADER_H

#include "wire_protocol.h"

namespace tavms {

// Request types: they choose the deadlines of a transfer.
constexpr int kNormalRequest = 0;
constexpr int kDividedRequest = 1;

// Whether a response header's body length must be the one expected.
constexpr int kAnyDataSize = 0;
constexpr int kCheckDataSize = 1;

} // namespace tavms

#endif
