/*
 * Turns a request's header and body into the JSON object shown for it. requestFields goes through
 * decoded, which looks the command up in kDecoders and runs its decoder when the body has exactly
 * the size listed there; the decoders read at fixed offsets without checks of their own and depend
 * on that test. Login and account update bodies pass through unmasked first, keyed with the id
 * from the same header. answerFields stands apart and reads the status record of a download
 * chunk's answer.
 */
#include "wire/request_fields.h"

#include "body_layouts.h"

#include <string.h>

namespace tavsim {

namespace {
using nlohmann::json;

// Stops at the first NUL or after max bytes, so a name that fills its field without a terminator
// does not run into the next field.
std::string textAt(const uint8_t *p, size_t max) {
    return std::string(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), max));
}

std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// XOR undoes itself, so the routine that masks also unmasks. It works on a copy and leaves the
// caller's body as received.
Bytes unmasked(const Header &h, const Bytes &body) {
    Bytes plain = body;
    xorInPlace(plain.data(), plain.size(), h.requestId);
    return plain;
}

json login(const Header &h, const Bytes &body) {
    namespace at = tavms::clientInfo;
    Bytes r = unmasked(h, body);
    Guid client;
    memcpy(client.data(), &r[at::kClientId], client.size());
    const uint8_t *address = &r[at::kLocalAddress];
    char ip[16];
    snprintf(ip, sizeof ip, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
    return {{"clientAddress", ip},     {"clientId", guidText(client)},
            {"reqConnectType", le32(&r[at::kReqConnectType])}, {"connectType", r[at::kConnectType]},
            {"account", textAt(&r[at::kAccount], 32)}};
}

json setAccount(const Header &h, const Bytes &body) {
    namespace at = tavms::accountUpdate;
    Bytes r = unmasked(h, body);
    return {{"kind", le32(&r[at::kUpdateKind])}, {"name", textAt(&r[at::kAccount], 22)}};
}

json getAccounts(const Bytes &b) {
    namespace at = tavms::accountRequest;
    return {{"selector", le32(&b[at::kSelector])}, {"name", textAt(&b[at::kName], 22)},
            {"value", le32(&b[at::kSelectorValue])}};
}

json setConfig(const Bytes &b) {
    namespace at = tavms::configEnvelope;
    return {{"configByte", b[at::kConfigByte]}, {"mode", le32(&b[at::kConfigMode])},
            {"recordStart", hex(b.data(), 16)}};
}

// The caller picks the key for the size: "size" for a restore request, "chunkSize" for a
// download's answer.
json chunkStatusJson(const ChunkStatus &status, const char *sizeName) {
    return {{sizeName, status.size}, {"part", status.part}, {"lastPart", status.lastPart}};
}

json restoreChunk(const Bytes &b) {
    return chunkStatusJson(readChunkStatus(&b[tavms::restoreChunk::kStatus]), "size");
}

// The body size each decoded command takes, and its decoder.
struct Decoder {
    uint8_t command;
    // The one body length decode may be given; it must cover the highest offset the decoder reads.
    size_t size;
    json (*decode)(const Header &, const Bytes &);
};
const Decoder kDecoders[] = {
    {kLogin, kLoginRequestSize, login},
    {kSetAccount, kAccountUpdateSize, setAccount},
    {kGetAccounts, kAccountRequestSize, [](const Header &, const Bytes &b) { return getAccounts(b); }},
    {kSetConfig, kConfigEnvelopeSize, [](const Header &, const Bytes &b) { return setConfig(b); }},
    {kSetDomain, kDomainSize,
     [](const Header &, const Bytes &b) { return json{{"domain", textAt(b.data(), kCurrentDomainSize)}}; }},
    {kRequestOperation, kOperationSize,
     [](const Header &, const Bytes &b) { return json{{"start", hex(b.data(), 16)}}; }},
    {kRestoreChunk, kRestoreChunkRequestSize,
     [](const Header &, const Bytes &b) { return restoreChunk(b); }},
};

// Tests a range of numbers, so any command numbered between these two gets a transferId as well.
bool transferCommand(uint8_t command) {
    return command >= kStartSaveServerLog && command <= kBackupChunk;
}

json decoded(const Header &request, const Bytes &body) {
    for (const Decoder &d : kDecoders) {
        if (d.command == request.commandType) {
            return body.size() == d.size ? d.decode(request, body) : json{{"bodySize", body.size()}};
        }
    }
    // An explicit empty object, since a default-constructed json would be null.
    return body.empty() ? json::object() : json{{"bodySize", body.size()}};
}
} // namespace

// A transfer's calls carry its id in the request id: the start call's
// becomes the transfer's, and every chunk and cancel names it.
json requestFields(const Header &request, const Bytes &body) {
    json fields = decoded(request, body);
    if (transferCommand(request.commandType)) {
        fields["transferId"] = guidText(request.requestId);
    }
    return fields;
}

// The part a download chunk's answer carries: its status record.
json answerFields(const Header &request, const Bytes &body) {
    const bool chunk = request.commandType == kBackupChunk || request.commandType == kLogChunk;
    // Without a whole status record there is nothing to read; nullptr becomes a JSON null.
    if (!chunk || body.size() < kChunkStatusSize) {
        return nullptr;
    }
    static_assert(tavms::backupChunk::kStatus == tavms::logChunk::kStatus, "one place");
    return chunkStatusJson(readChunkStatus(&body[tavms::backupChunk::kStatus]), "chunkSize");
}

} // namespace tavsim
