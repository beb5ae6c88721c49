/*
 * Converts between the wire's bytes and the simulator's values. The little-endian helpers carry
 * the header codec, which reads and writes each field at a fixed offset whatever the host's byte
 * order. One table of names serves both ways, from text to command number and back. The remaining
 * functions make GUIDs, print them and apply one as an XOR key.
 */
#include "protocol.h"

#include "number.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>

namespace tavsim {

uint32_t le32(const uint8_t *p) {
    // Each byte is widened before its shift, as shifting a plain int by 24 would overflow from
    // 0x80 on. Bytes 78 56 34 12 give 0x12345678.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
           uint32_t(p[3]) << 24;
}

uint64_t le64(const uint8_t *p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

void putLE32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

void putLE64(uint8_t *p, uint64_t v) {
    putLE32(p, uint32_t(v));
    putLE32(p + 4, uint32_t(v >> 32));
}

// Reads up to byte 63, so `b` must point to at least 64 bytes. Bytes 0 to 7 and 39 are not
// decoded, and encodeHeader writes them as zero.
Header decodeHeader(const uint8_t *b) {
    Header h;
    h.errorCode = le64(b + 8);
    h.headerVersion = le32(b + 16);
    memcpy(h.requestId.data(), b + 20, 16);
    h.commandType = b[36];
    h.cancelFlag = b[37];
    h.lastFlag = b[38];
    h.dataSize = le32(b + 40);
    h.addDataSize = le32(b + 44);
    h.seconds = int64_t(le64(b + 48));
    h.nanoseconds = int64_t(le64(b + 56));
    return h;
}

Bytes encodeHeader(const Header &h) {
    Bytes b(kHeaderSize, 0);
    putLE64(&b[8], h.errorCode);
    putLE32(&b[16], h.headerVersion);
    memcpy(&b[20], h.requestId.data(), 16);
    b[36] = h.commandType;
    b[37] = h.cancelFlag;
    b[38] = h.lastFlag;
    putLE32(&b[40], h.dataSize);
    putLE32(&b[44], h.addDataSize);
    putLE64(&b[48], uint64_t(h.seconds));
    putLE64(&b[56], uint64_t(h.nanoseconds));
    return b;
}

// XOR with the same key twice restores the data. The key starts over at its first byte in each
// call, so data handled in pieces must be cut at multiples of 16.
void xorInPlace(uint8_t *data, size_t size, const Guid &key) {
    for (size_t i = 0; i < size; ++i) {
        data[i] ^= key[i % 16];
    }
}

Guid randomGuid() {
    // One engine per thread, seeded on first use, so callers need no lock.
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    Guid g;
    for (auto &byte : g) {
        byte = uint8_t(engine());
    }
    return g;
}

std::string guidText(const Guid &g) {
    // The first three groups are little-endian numbers, so bytes 00 11 22 33 print as "33221100";
    // the rest print in stored order. The text is 36 characters long.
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
    // Names match exactly, case included; other text must be a number that fits a byte. "0x10"
    // gives 16 and "256" gives -1, which no command can equal.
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
