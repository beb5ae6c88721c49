// The wire facts the benchmark server and the raw-socket client share: the
// protocol headers the library includes (command numbers, header and body
// layouts, the little-endian codec), the header builder and exact-length
// blocking transfers.
#ifndef TAVMTL_BENCH_PROTOCOL_H
#define TAVMTL_BENCH_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "body_layouts.h"
#include "wire_bytes.h"
#include "wire_protocol.h"

namespace tavbench {

namespace command = tavms::command;
namespace header = tavms::header;
namespace sizes = tavms::sizes;
namespace pcStatus = tavms::pcStatus;

using tavms::readLE32;
using tavms::readLE64;
using tavms::writeLE32;
using tavms::writeLE64;

constexpr uint16_t kPort = tavms::kServerPort;
constexpr size_t kHeaderSize = header::kSize;

// The chunk size of every transfer the benchmarks run: the largest the
// library accepts for a download.
constexpr size_t kChunkSize = sizes::kMaxReceiveSize;

// A header with version 1, the command and the two sizes; the rest zero.
inline void buildHeader(unsigned char *h, uint8_t command, uint32_t dataSize,
                        uint32_t addDataSize = 0, uint8_t lastFlag = 1) {
    memset(h, 0, kHeaderSize);
    writeLE32(h + header::kVersion, header::kCurrentVersion);
    h[header::kCommandType] = command;
    h[header::kLastFlag] = lastFlag;
    writeLE32(h + header::kDataSize, dataSize);
    writeLE32(h + header::kAddDataSize, addDataSize);
}

// Blocking exact-length transfers; false when the peer went away.
bool sendAll(int fd, const void *data, size_t length);
bool recvAll(int fd, void *buffer, size_t length);

// A TCP connection to address:kPort with TCP_NODELAY set; -1 on failure.
int connectTcp(uint32_t hostOrderAddress);

std::string dotted(uint32_t hostOrderAddress);

} // namespace tavbench

#endif
