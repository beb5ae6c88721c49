// The wire facts the benchmark server and the raw-socket client share: the
// 64-byte message header, the command types and body sizes that the measured
// requests use, and exact-length blocking transfers.
#ifndef TAVMTL_BENCH_PROTOCOL_H
#define TAVMTL_BENCH_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

namespace tavbench {

constexpr uint16_t kPort = 34485;

constexpr size_t kHeaderSize = 64;
constexpr size_t kErrorCodeAt = 8;
constexpr size_t kVersionAt = 16;
constexpr size_t kRequestIdAt = 20;
constexpr size_t kCommandAt = 36;
constexpr size_t kCancelAt = 37;
constexpr size_t kLastFlagAt = 38;
constexpr size_t kDataSizeAt = 40;
constexpr size_t kAddDataSizeAt = 44;

constexpr uint8_t kCmdLogin = 1;
constexpr uint8_t kCmdGetConfig = 12;
constexpr uint8_t kCmdStartRestore = 202;
constexpr uint8_t kCmdStartBackup = 203;
constexpr uint8_t kCmdRestoreChunk = 205;
constexpr uint8_t kCmdBackupChunk = 206;

constexpr size_t kLoginRequestSize = 572;
constexpr size_t kLoginResponseSize = 584;
constexpr size_t kLoginStatusXAt = 572;
constexpr size_t kLoginStatusYAt = 576;
constexpr size_t kConfigResponseSize = 1592;
constexpr size_t kBackupResponseSize = 24;
constexpr size_t kRestoreRequestSize = 48;
constexpr size_t kRestoreResponseSize = 4;

// The chunk size of every transfer the benchmarks run: the largest the
// library accepts for a download.
constexpr size_t kChunkSize = 1 << 20;

// PC status words: a side reporting itself active (0x55) and one that does
// not qualify (0x61). With connectType 0 the first pair chooses X, the
// second Y.
constexpr uint32_t kStatusActive = 0x55;
constexpr uint32_t kStatusIdle = 0x61;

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
    putLE32(h + kVersionAt, 1);
    h[kCommandAt] = command;
    h[kLastFlagAt] = lastFlag;
    putLE32(h + kDataSizeAt, dataSize);
    putLE32(h + kAddDataSizeAt, addDataSize);
}

// Blocking exact-length transfers; false when the peer went away.
bool sendAll(int fd, const void *data, size_t length);
bool recvAll(int fd, void *buffer, size_t length);

// A TCP connection to address:kPort with TCP_NODELAY set; -1 on failure.
int connectTcp(uint32_t hostOrderAddress);

std::string dotted(uint32_t hostOrderAddress);

} // namespace tavbench

#endif
