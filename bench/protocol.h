// The wire facts the benchmark server and the raw-socket client share: the
// protocol header the library includes (command numbers, header and body
// layout), the header builder and exact-length blocking transfers.
#ifndef TAVMTL_BENCH_PROTOCOL_H
#define TAVMTL_BENCH_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "wire_protocol.h"

namespace tavbench {

namespace command = tavms::command;
namespace header = tavms::header;
namespace sizes = tavms::sizes;
namespace pcStatus = tavms::pcStatus;

constexpr uint16_t kPort = tavms::kServerPort;
constexpr size_t kHeaderSize = header::kSize;

// Where the login response carries the X and Y PC status words: after the
// returned client record, which has the request's size.
constexpr size_t kLoginStatusXAt = sizes::kLoginRequestSize;
constexpr size_t kLoginStatusYAt = kLoginStatusXAt + 4;

// The chunk size of every transfer the benchmarks run: the largest the
// library accepts for a download.
constexpr size_t kChunkSize = sizes::kMaxReceiveSize;

inline void putLE32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void putLE64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint32_t getLE32(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
           uint32_t(p[3]) << 24;
}
inline uint64_t getLE64(const unsigned char *p) {
    return getLE32(p) | uint64_t(getLE32(p + 4)) << 32;
}

// A header with version 1, the command and the two sizes; the rest zero.
inline void buildHeader(unsigned char *h, uint8_t command, uint32_t dataSize,
                        uint32_t addDataSize = 0, uint8_t lastFlag = 1) {
    memset(h, 0, kHeaderSize);
    putLE32(h + header::kVersion, header::kCurrentVersion);
    h[header::kCommandType] = command;
    h[header::kLastFlag] = lastFlag;
    putLE32(h + header::kDataSize, dataSize);
    putLE32(h + header::kAddDataSize, addDataSize);
}

// Blocking exact-length transfers; false when the peer went away.
bool sendAll(int fd, const void *data, size_t length);
bool recvAll(int fd, void *buffer, size_t length);

// A TCP connection to address:kPort with TCP_NODELAY set; -1 on failure.
int connectTcp(uint32_t hostOrderAddress);

std::string dotted(uint32_t hostOrderAddress);

} // namespace tavbench

#endif
