// Building server messages and taking client messages apart, for tests.
#ifndef TAVMS_TESTS_WIRE_H
#define TAVMS_TESTS_WIRE_H

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

namespace tavtest {

using Bytes = std::vector<uint8_t>;
using RequestId = std::array<uint8_t, 16>;

uint32_t le32(const uint8_t *p);
uint64_t le64(const uint8_t *p);
void putLE32(Bytes &b, size_t at, uint32_t v);
void putLE64(Bytes &b, size_t at, uint64_t v);

struct ResponseHeader {
    uint8_t commandType = 0;
    uint32_t dataSize = 0;
    uint64_t errorCode = 0;
    RequestId requestId{};
    uint8_t lastFlag = 1;
};
// The 64 bytes of a response header.
Bytes header(const ResponseHeader &h);
// A header for `commandType` followed by `body`.
Bytes response(uint8_t commandType, const Bytes &body, uint64_t errorCode = 0);

// One message as the client sent it: header, body, and the raw data that
// followed it (the upload chunk of a restore).
struct Message {
    Bytes head;
    Bytes body;
    Bytes raw;
    uint8_t commandType() const { return head[36]; }
    uint8_t cancelFlag() const { return head[37]; }
    uint8_t lastFlag() const { return head[38]; }
    uint32_t dataSize() const { return le32(&head[40]); }
    uint32_t addDataSize() const { return le32(&head[44]); }
    uint64_t errorCode() const { return le64(&head[8]); }
    RequestId requestId() const;
};
// Splits what a client sent on one connection into its messages.
std::vector<Message> messages(const Bytes &stream);

// XOR with a 16-byte key, continuing the key position across the buffer.
Bytes xorWith(const Bytes &data, const RequestId &key);

// The login response body: returned client record with the client word at
// offset 32, the two PC status words and the tail word.
Bytes loginBody(uint32_t statusX, uint32_t statusY, uint32_t clientWord = 0,
                uint32_t tailWord = 0);

Bytes pattern(size_t size, uint8_t seed = 1);

} // namespace tavtest

#endif
