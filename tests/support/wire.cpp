/*
 * Builds server responses as byte vectors and cuts a recorded client stream back into messages,
 * with integers in little-endian order. A message is a 64-byte header, a body whose length stands
 * at offset 40 and raw data whose length stands at offset 44. The builders and the Message
 * accessors rely on the same fixed offsets, so a change to one side needs the other.
 */
#include "wire.h"

#include <string.h>

namespace tavtest {

uint32_t le32(const uint8_t *p) {
    // Assembled byte by byte, so neither the host's byte order nor the alignment of p matters.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
           uint32_t(p[3]) << 24;
}

uint64_t le64(const uint8_t *p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }

// Overwrites in place and never grows b: at + 4 must not exceed its size.
void putLE32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = uint8_t(v >> (8 * i));
    }
}

void putLE64(Bytes &b, size_t at, uint64_t v) {
    putLE32(b, at, uint32_t(v));
    putLE32(b, at + 4, uint32_t(v >> 32));
}

Bytes header(const ResponseHeader &h) {
    // Bytes not written below stay zero.
    Bytes b(64, 0);
    putLE64(b, 8, h.errorCode);
    putLE32(b, 16, 1);
    memcpy(&b[20], h.requestId.data(), 16);
    b[36] = h.commandType;
    b[38] = h.lastFlag;
    putLE32(b, 40, h.dataSize);
    return b;
}

Bytes response(uint8_t commandType, const Bytes &body, uint64_t errorCode) {
    ResponseHeader h;
    h.commandType = commandType;
    h.dataSize = uint32_t(body.size());
    h.errorCode = errorCode;
    Bytes b = header(h);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

RequestId Message::requestId() const {
    RequestId id;
    memcpy(id.data(), &head[20], 16);
    return id;
}

std::vector<Message> messages(const Bytes &stream) {
    std::vector<Message> out;
    size_t at = 0;
    // Fewer than 64 trailing bytes are ignored, while a body or raw part is cut to what has
    // arrived: a stream of 70 bytes whose header announces 10 gives one message with a 6-byte
    // body.
    while (at + 64 <= stream.size()) {
        Message m;
        m.head.assign(stream.begin() + at, stream.begin() + at + 64);
        at += 64;
        size_t body = std::min<size_t>(m.dataSize(), stream.size() - at);
        m.body.assign(stream.begin() + at, stream.begin() + at + body);
        at += body;
        size_t raw = std::min<size_t>(m.addDataSize(), stream.size() - at);
        m.raw.assign(stream.begin() + at, stream.begin() + at + raw);
        at += raw;
        out.push_back(std::move(m));
    }
    return out;
}

Bytes xorWith(const Bytes &data, const RequestId &key) {
    Bytes out(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        out[i] = uint8_t(data[i] ^ key[i % 16]);
    }
    return out;
}

Bytes loginBody(uint32_t statusX, uint32_t statusY, uint32_t clientWord,
                uint32_t tailWord) {
    Bytes b(584, 0);
    putLE32(b, 32, clientWord);
    putLE32(b, 572, statusX);
    putLE32(b, 576, statusY);
    putLE32(b, 580, tailWord);
    return b;
}

// A linear congruential generator modulo 2^32: the same seed gives the same bytes, and a shorter
// pattern is a prefix of a longer one. Bits 16 to 23 are used because the lowest bits repeat after
// very few steps.
Bytes pattern(size_t size, uint8_t seed) {
    Bytes b(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = uint8_t(x >> 16);
    }
    return b;
}

} // namespace tavtest
