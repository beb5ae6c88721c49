// The layouts of the message bodies, beside the header's in wire_protocol.h;
// for each body its size and the offset of every field the library reads or
// writes, the sizes as both ends know them (wire_protocol.h).
// All integers are little-endian.
#ifndef TAVMS_PROTOCOL_BODY_LAYOUTS_H
#define TAVMS_PROTOCOL_BODY_LAYOUTS_H

#include "TavMsAccess.h"
#include "wire_protocol.h"

namespace tavms {

// The login request (command 1): who the client is and how it connects.
namespace clientInfo {
constexpr int kSize = int(sizes::kLoginRequestSize);
constexpr int kLocalAddress = 0;    // 4 bytes, in network order
constexpr int kPort = 4;            // 2 bytes, the server port
constexpr int kFixedWord1 = 8;      // 4 bytes, always kFixedWordValue
constexpr int kReqConnectType = 12; // 4 bytes
constexpr int kClientId = 16;       // 16 bytes, the GUID as held in memory
constexpr int kFixedWord2 = 32;     // 4 bytes, always kFixedWordValue
constexpr int kConnectType = 36;    // 1 byte
constexpr int kAccount = 37;        // the caller's account record
constexpr unsigned int kFixedWordValue = 1;
static_assert(kAccount + int(sizeof(TAV::R01::App::_TavAccountInfo)) < kSize,
              "the account record ends before the last byte");
} // namespace clientInfo

// The login response: the returned client record and the PC statuses.
namespace loginResponse {
constexpr int kSize = int(sizes::kLoginResponseSize);
constexpr int kClientRecord = 0;    // the returned client record
constexpr int kClientRecordSize = int(sizes::kLoginRequestSize);
constexpr int kStatusX = 572;       // 4 bytes, PC status word of the X side
constexpr int kStatusY = 576;       // 4 bytes, of the Y side
constexpr int kTailWord = 580;      // 4 bytes
static_assert(kTailWord + 4 == kSize, "the tail word ends the response");
} // namespace loginResponse

// The returned client record: only its client word is read.
namespace clientRecord {
constexpr int kClientWord = 32;  // 4 bytes
} // namespace clientRecord

// The per-side result of an update: a flag byte, then a server code for the
// X side and one for the Y side.
namespace sideResult {
constexpr int kSize = int(sizes::kSideResultSize);
constexpr int kFlag = 0;    // 1 byte
constexpr int kCodes = 8;   // 2 x 8 bytes
} // namespace sideResult

// The configuration envelope, sent by setConfig and received by getConfig:
// the record, then two 32-bit words. getConfig reads the first as the
// configuration word; setConfig writes the configuration byte and the mode.
namespace configEnvelope {
constexpr int kRecord = 0;
constexpr int kRecordSize = int(sizeof(TAV::R01::App::_TavConfig));
constexpr int kConfigWord = kRecordSize;      // 4 bytes, in a response
constexpr int kConfigByte = kRecordSize;      // 1 byte, in a request
constexpr int kConfigMode = kRecordSize + 4;  // 4 bytes, in a request
constexpr int kSize = kRecordSize + 8;
static_assert(kSize == int(sizes::kConfigEnvelopeSize), "configuration envelope");
} // namespace configEnvelope

// The current-domain response: the domain records of X and Y, a flag byte,
// the two side codes.
namespace currentDomain {
constexpr int kRecordSize = int(sizeof(TAV::R01::App::_TavCurrentDomain));
constexpr int kRecordX = 0;
constexpr int kRecordY = kRecordSize;
constexpr int kFlag = 528;   // 1 byte
constexpr int kCodes = 536;  // 2 x 8 bytes
constexpr int kSize = int(sizes::kCurrentDomainResponseSize);
static_assert(2 * kRecordSize == kFlag, "the flag follows the two records");
static_assert(kCodes + 16 == kSize, "the codes end the response");
} // namespace currentDomain

// The account-list request.
namespace accountRequest {
constexpr int kSize = int(sizes::kAccountRequestSize);
constexpr int kSelector = 0;        // 4 bytes
constexpr int kName = 4;            // up to 20 characters, then a zero byte
constexpr int kNameChars = 20;
constexpr int kSelectorValue = 28;  // 4 bytes
} // namespace accountRequest

// The account update request: the kind of update, then the account record.
namespace accountUpdate {
constexpr int kUpdateKind = 0;  // 4 bytes
constexpr int kAccount = 4;
constexpr int kSize = kAccount + int(sizeof(TAV::R01::App::_TavAccount));
static_assert(kSize == int(sizes::kAccountUpdateSize), "account update");
} // namespace accountUpdate

// The chunk status as it travels inside the chunk bodies.
namespace chunkStatus {
constexpr int kChunkSize = 0;   // 8 bytes
constexpr int kPartNo = 8;      // 4 bytes
constexpr int kLastPartNo = 12; // 4 bytes
constexpr int kSize = int(sizes::kChunkStatusSize);
static_assert(kSize == int(sizeof(TAV::R01::App::_TavDivideRequestStatus)),
              "the wire status has the public record's size");
} // namespace chunkStatus

// The response to a backup chunk request (and to its cancel).
namespace backupChunk {
constexpr int kSize = int(sizes::kBackupChunkResponseSize);
constexpr int kStatus = 0;  // the chunk status
constexpr int kWord = 16;   // 4 bytes
} // namespace backupChunk

// The response to a log chunk request (and to its cancel).
namespace logChunk {
constexpr int kSize = int(sizes::kLogChunkResponseSize);
constexpr int kStatus = 0;  // the chunk status
constexpr int kFlag = 16;   // 1 byte
constexpr int kCodes = 24;  // 2 x 8 bytes, the side codes
constexpr int kWord = 40;   // 4 bytes
} // namespace logChunk

// The restore chunk request, followed by the chunk itself as raw data.
namespace restoreChunk {
constexpr int kSize = int(sizes::kRestoreChunkRequestSize);
constexpr int kTransferId = 0;  // 16 bytes
constexpr int kStatus = 16;     // the chunk status
constexpr int kFirst = 32;      // 8 bytes
constexpr int kSecond = 40;     // 8 bytes
} // namespace restoreChunk

// The response to a restore chunk request (and to its cancel).
namespace restoreResponse {
constexpr int kSize = int(sizes::kRestoreChunkResponseSize);
constexpr int kWord = 0;  // 4 bytes
} // namespace restoreResponse

// The public records have the sizes the server expects.
static_assert(sizeof(TAV::R01::App::_TavConfig) == sizes::kConfigSize, "config");
static_assert(sizeof(TAV::R01::App::_TavDisplayData) == sizes::kDisplayDataSize,
              "display data");
static_assert(sizeof(TAV::R01::App::_TavPingResult) == sizes::kPingResultSize,
              "ping result");
static_assert(sizeof(TAV::R01::App::_TavCurrentDomain) == sizes::kCurrentDomainSize,
              "current domain");
static_assert(sizeof(TAV::R01::App::_TavDomain) == sizes::kDomainSize, "domain");
static_assert(sizeof(TAV::R01::App::_TavOperation) == sizes::kOperationSize,
              "operation");
static_assert(sizeof(TAV::R01::App::_TavAccount) == sizes::kAccountSize, "account");
static_assert(sizeof(TAV::R01::App::_TavGroup) == sizes::kGroupSize, "group");

// The largest body any response above has; cancel requests receive theirs
// into a buffer of this size and discard it.
constexpr int kLargestChunkResponse = logChunk::kSize;

} // namespace tavms

#endif
