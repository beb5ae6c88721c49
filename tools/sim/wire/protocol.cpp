#include "wire/protocol.h"

#include "base/number.h"
#include "body_layouts.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>

namespace tavsim {

namespace field = tavms::header;

Header decodeHeader(const uint8_t *b) {
    Header h;
    h.errorCode = le64(b + field::kErrorCode);
    h.headerVersion = le32(b + field::kVersion);
    memcpy(h.requestId.data(), b + field::kRequestId, field::kRequestIdSize);
    h.commandType = b[field::kCommandType];
    h.cancelFlag = b[field::kCancelFlag];
    h.lastFlag = b[field::kLastFlag];
    h.dataSize = le32(b + field::kDataSize);
    h.addDataSize = le32(b + field::kAddDataSize);
    h.seconds = int64_t(le64(b + field::kSeconds));
    h.nanoseconds = int64_t(le64(b + field::kNanoseconds));
    return h;
}

Bytes encodeHeader(const Header &h) {
    Bytes b(kHeaderSize, 0);
    putLE64(&b[field::kErrorCode], h.errorCode);
    putLE32(&b[field::kVersion], h.headerVersion);
    memcpy(&b[field::kRequestId], h.requestId.data(), field::kRequestIdSize);
    b[field::kCommandType] = h.commandType;
    b[field::kCancelFlag] = h.cancelFlag;
    b[field::kLastFlag] = h.lastFlag;
    putLE32(&b[field::kDataSize], h.dataSize);
    putLE32(&b[field::kAddDataSize], h.addDataSize);
    putLE64(&b[field::kSeconds], uint64_t(h.seconds));
    putLE64(&b[field::kNanoseconds], uint64_t(h.nanoseconds));
    return b;
}

ChunkStatus readChunkStatus(const uint8_t *record) {
    namespace at = tavms::chunkStatus;
    ChunkStatus status;
    status.size = le64(record + at::kChunkSize);
    status.part = le32(record + at::kPartNo);
    status.lastPart = le32(record + at::kLastPartNo);
    return status;
}

void writeChunkStatus(uint8_t *record, const ChunkStatus &status) {
    namespace at = tavms::chunkStatus;
    putLE64(record + at::kChunkSize, status.size);
    putLE32(record + at::kPartNo, status.part);
    putLE32(record + at::kLastPartNo, status.lastPart);
}

void xorInPlace(uint8_t *data, size_t size, const Guid &key) {
    for (size_t i = 0; i < size; ++i) {
        data[i] ^= key[i % 16];
    }
}

Guid randomGuid() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    Guid g;
    for (auto &byte : g) {
        byte = uint8_t(engine());
    }
    return g;
}

std::string guidText(const Guid &g) {
    char text[40];
    snprintf(text, sizeof text,
             "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", le32(&g[0]),
             unsigned(g[4] | g[5] << 8), unsigned(g[6] | g[7] << 8), g[8], g[9],
             g[10], g[11], g[12], g[13], g[14], g[15]);
    return text;
}

namespace {
struct CommandName {
    uint8_t command;
    const char *name;
};
constexpr CommandName kNames[] = {
    {kLogin, "login"},
    {kGetDisplayData, "getDisplayData"},
    {kGetConfig, "getConfig"},
    {kSetConfig, "setConfig"},
    {kSetDomain, "setDomain"},
    {kGetAccounts, "getAccounts"},
    {kSetAccount, "setAccount"},
    {kGetAllGroups, "getAllGroups"},
    {kGetPingResult, "getPingResult"},
    {kRequestOperation, "requestOperation"},
    {kGetCurrentDomain, "getCurrentDomain"},
    {kStartSaveServerLog, "startSaveServerLog"},
    {kStartRestore, "startRestoreGuestOS"},
    {kStartBackup, "startBackupGuestOS"},
    {kLogChunk, "nextSaveServerLog"},
    {kRestoreChunk, "nextRestoreGuestOS"},
    {kBackupChunk, "nextBackupGuestOS"},
};
} // namespace

int commandFromText(const std::string &text) {
    for (const CommandName &n : kNames) {
        if (text == n.name) {
            return n.command;
        }
    }
    uint64_t value = 0;
    return parseNumber(text, 0, 255, value) ? int(value) : -1;
}

const char *commandName(uint8_t command) {
    for (const CommandName &n : kNames) {
        if (n.command == command) {
            return n.name;
        }
    }
    return "unknown";
}

} // namespace tavsim
