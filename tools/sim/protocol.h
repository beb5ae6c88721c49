// The management server's side of the wire format: the 64-byte header, the
// command numbers and the body sizes the client library expects.
#ifndef TAVMS_SIM_PROTOCOL_H
#define TAVMS_SIM_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

namespace tavsim {

using Bytes = std::vector<uint8_t>;
using Guid = std::array<uint8_t, 16>;

constexpr unsigned short kPort = 34485;
constexpr size_t kHeaderSize = 64;
constexpr size_t kMaxChunk = 1048576;  // the client refuses larger downloads

enum Command : uint8_t {
    kLogin = 1,
    kGetDisplayData = 11,
    kGetConfig = 12,
    kSetConfig = 13,
    kSetDomain = 15,
    kGetAccounts = 16,
    kSetAccount = 17,
    kGetAllGroups = 18,
    kGetPingResult = 19,
    kRequestOperation = 20,
    kGetCurrentDomain = 21,
    kStartSaveServerLog = 201,
    kStartRestore = 202,
    kStartBackup = 203,
    kLogChunk = 204,
    kRestoreChunk = 205,
    kBackupChunk = 206,
};

// Record and body sizes of the catalogue.
constexpr size_t kLoginRequestSize = 572;
constexpr size_t kLoginResponseSize = 584;
constexpr size_t kConfigSize = 1584;
constexpr size_t kConfigEnvelopeSize = 1592;
constexpr size_t kDisplayDataSize = 1376;
constexpr size_t kPingResultSize = 6176;
constexpr size_t kCurrentDomainSize = 264;
constexpr size_t kCurrentDomainResponseSize = 552;
constexpr size_t kDomainSize = 268;
constexpr size_t kOperationSize = 180;
constexpr size_t kAccountSize = 328;
constexpr size_t kAccountRequestSize = 32;
constexpr size_t kAccountUpdateSize = 332;
constexpr size_t kGroupSize = 64;
constexpr size_t kSideResultSize = 24;
constexpr size_t kBackupChunkResponseSize = 24;
constexpr size_t kLogChunkResponseSize = 48;
constexpr size_t kRestoreChunkRequestSize = 48;
constexpr size_t kRestoreChunkResponseSize = 4;

struct Header {
    uint64_t errorCode = 0;
    uint32_t headerVersion = 1;
    Guid requestId{};
    uint8_t commandType = 0;
    uint8_t cancelFlag = 0;
    uint8_t lastFlag = 1;
    uint32_t dataSize = 0;
    uint32_t addDataSize = 0;
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
};

Header decodeHeader(const uint8_t *bytes);
Bytes encodeHeader(const Header &h);

uint32_t le32(const uint8_t *p);
uint64_t le64(const uint8_t *p);
void putLE32(uint8_t *p, uint32_t v);
void putLE64(uint8_t *p, uint64_t v);

// XOR with the 16 key bytes, the key position running on across the buffer.
void xorInPlace(uint8_t *data, size_t size, const Guid &key);

Guid randomGuid();
std::string guidText(const Guid &g);

// The command number for a name such as "getConfig" or a number as text;
// -1 when neither.
int commandFromText(const std::string &text);
const char *commandName(uint8_t command);

} // namespace tavsim

#endif
