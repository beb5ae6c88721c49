// The 64-byte message header, the same layout for requests and responses.
#ifndef TAVMS_WIRE_HEADER_H
#define TAVMS_WIRE_HEADER_H

namespace tavms {
namespace header {

constexpr int kSize = 64;
constexpr int kErrorCode = 8;     // 8 bytes, the server's result
constexpr int kVersion = 16;      // 4 bytes, always 1 in a request
constexpr int kRequestId = 20;    // 16 bytes
constexpr int kCommandType = 36;  // 1 byte
constexpr int kCancelFlag = 37;   // 1 byte
constexpr int kLastFlag = 38;     // 1 byte
constexpr int kDataSize = 40;     // 4 bytes, length of the body
constexpr int kAddDataSize = 44;  // 4 bytes, length of raw data after it
constexpr int kSeconds = 48;      // 8 bytes
constexpr int kNanoseconds = 56;  // 8 bytes
constexpr int kRequestIdSize = 16;

} // namespace header

// Request types: they choose the deadlines of a transfer.
constexpr int kNormalRequest = 0;
constexpr int kDividedRequest = 1;

} // namespace tavms

#endif
