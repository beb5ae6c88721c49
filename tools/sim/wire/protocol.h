// The management server's side of the wire format: the 64-byte header, the
// command numbers and the body sizes the client library expects, from the
// protocol header the library itself includes.
#ifndef TAVMS_SIM_PROTOCOL_H
#define TAVMS_SIM_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "wire_bytes.h"
#include "wire_protocol.h"

namespace tavsim {

using Bytes = std::vector<uint8_t>;
using Guid = std::array<uint8_t, 16>;

constexpr unsigned short kPort = tavms::kServerPort;
constexpr size_t kHeaderSize = tavms::header::kSize;
constexpr size_t kMaxChunk = tavms::sizes::kMaxReceiveSize;  // the client refuses larger downloads

// The command numbers (enum Command: kLogin, kGetConfig, ...) and the record
// and body sizes of the catalogue (kLoginRequestSize, ...).
using namespace tavms::command;
using namespace tavms::sizes;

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

// One answer: header, body and the raw chunk that follows it.
struct Reply {
    Header header;
    Bytes body;
    Bytes raw;
};

// The status record of a transfer's part: the part's size, its number and
// the number of the last part.
struct ChunkStatus {
    uint64_t size = 0;
    uint32_t part = 0;
    uint32_t lastPart = 0;
};
ChunkStatus readChunkStatus(const uint8_t *record);
void writeChunkStatus(uint8_t *record, const ChunkStatus &status);

Header decodeHeader(const uint8_t *bytes);
Bytes encodeHeader(const Header &h);

// The little-endian codec both ends of the wire share, under short names.
inline uint32_t le32(const uint8_t *p) { return tavms::readLE32(p); }
inline uint64_t le64(const uint8_t *p) { return tavms::readLE64(p); }
inline void putLE32(uint8_t *p, uint32_t v) { tavms::writeLE32(p, v); }
inline void putLE64(uint8_t *p, uint64_t v) { tavms::writeLE64(p, v); }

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
