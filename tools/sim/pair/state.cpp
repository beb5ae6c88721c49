/*
 * Answers client requests from records held in memory. handle() takes the lock, picks a helper by
 * command number and passes chunked transfers on to the methods in transfers.cpp. The simple
 * helpers fill in just a body, which handle() puts behind a new header with replyTo(); login, the
 * account calls and the transfers build the whole reply themselves. The mutex is not recursive, so
 * helpers run with it already held and must not call the public methods that take it.
 */
#include "pair/state.h"

#include "pair/answers.h"

#include "body_layouts.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace tavsim {

// The answer gets a random id of its own, not the request's; the command number is what it copies
// from the request. getAccounts() uses this new id as the key for its body.
Reply replyTo(const Header &request, Bytes body) {
    Reply r;
    r.header.commandType = request.commandType;
    r.header.requestId = randomGuid();
    r.header.lastFlag = 1;
    r.body = std::move(body);
    return r;
}

// The zero-filled body lets a refusal keep the length of a normal answer: a refused login still
// carries 584 bytes, while size 0 sends no body.
Reply refuse(const Header &request, size_t bodySize, uint64_t code) {
    Reply r = replyTo(request, Bytes(bodySize, 0));
    r.header.errorCode = code;
    return r;
}

// Caps 64-bit byte counts for 32-bit answer fields, so that they neither wrap nor turn negative in
// a signed reading: 3000000000 becomes 2147483647.
uint32_t clamp32(uint64_t v) { return v > 0x7FFFFFFFu ? 0x7FFFFFFFu : uint32_t(v); }

namespace {
constexpr size_t kNameField = 22;

// The 24-byte answer of a write: flag byte, then two zero side codes.
Bytes sideResult(bool flag) {
    Bytes b(kSideResultSize, 0);
    b[tavms::sideResult::kFlag] = flag ? 1 : 0;
    return b;
}

// Deterministic filler, so that a tool's dumps stay the same between runs.
Bytes filler(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) {
        // The cast keeps the low byte: seed 0x11 gives 17, 30, 43 and so on, and index 19 gives
        // 264, stored as 8.
        b[i] = uint8_t(seed + i * 13);
    }
    return b;
}

// Stops at the first zero or after max bytes, so a field filled to its end without a terminator is
// still read within its bounds.
std::string textAt(const uint8_t *p, size_t max) {
    size_t n = strnlen(reinterpret_cast<const char *>(p), max);
    return std::string(reinterpret_cast<const char *>(p), n);
}

// Account names sit at the start of the account record, zero-terminated.
std::string accountName(const Bytes &account) { return textAt(account.data(), kNameField); }

std::string hexPrefix(const Bytes &b, size_t n) {
    std::string out;
    char two[4];
    for (size_t i = 0; i < std::min(n, b.size()); ++i) {
        snprintf(two, sizeof two, "%02x", b[i]);
        out += two;
    }
    return out;
}

} // namespace

// The constructor calls this too, and has to: the configuration and domain buffers get their sizes
// here, and the helpers copy into and out of them without checking a length.
void ServerState::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    config_record_.assign(kConfigSize, 0);
    const char text[] = "tavms-sim default configuration";
    memcpy(config_record_.data(), text, sizeof text);
    configWord_ = 0;
    domains_.assign(2 * kCurrentDomainSize, 0);
    domainSet_ = false;
    accounts_.clear();
    operations_.clear();
    pings_ = 0;
}

nlohmann::json ServerState::summary() {
    // Held until the object is built, because transfers() walks the transfer maps without locking.
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json accounts = nlohmann::json::array();
    for (const Bytes &account : accounts_) {
        accounts.push_back(accountName(account));
    }
    return {{"configuration",
             {{"word", configWord_}, {"text", textAt(config_record_.data(), kConfigSize)}}},
            {"domain", {{"set", domainSet_}, {"name", textAt(domains_.data(), kCurrentDomainSize)}}},
            {"accounts", accounts},
            {"groups", config_.groups},
            {"operations", operations_.size()},
            {"pings", pings_},
            {"transfers", transfers()}};
}

size_t ServerState::accountCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accounts_.size();
}

// Returns a copy made under the lock, so the caller can go through it while new requests arrive.
std::vector<Bytes> ServerState::operations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return operations_;
}

Reply ServerState::handle(int side, int connection, const Header &h, const Bytes &body,
                          const Bytes &raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (h.commandType) {
    case kLogin: return login(side, h, body);
    case kGetDisplayData: return replyTo(h, displayData().body);
    case kGetConfig: return replyTo(h, getConfig().body);
    // setConfig(), setDomain(), getAccounts() and requestOperation() do not check the length, and
    // most read at fixed offsets, so the exact size is tested before the call. login() and
    // setAccount() test their own.
    case kSetConfig:
        return body.size() == kConfigEnvelopeSize ? replyTo(h, setConfig(body).body)
                                                  : refuse(h, kSideResultSize, kRefused);
    case kSetDomain:
        return body.size() == kDomainSize ? replyTo(h, setDomain(body).body)
                                          : refuse(h, kSideResultSize, kRefused);
    case kGetCurrentDomain: return replyTo(h, currentDomain().body);
    case kGetAccounts:
        return body.size() == kAccountRequestSize ? getAccounts(h, body)
                                                  : refuse(h, 0, kRefused);
    case kSetAccount: return setAccount(h, body);
    case kGetAllGroups: return replyTo(h, allGroups().body);
    case kGetPingResult: return replyTo(h, pingResult().body);
    case kRequestOperation:
        return body.size() == kOperationSize ? replyTo(h, requestOperation(body).body)
                                             : refuse(h, 0, kRefused);
    // The request's id becomes the key of the transfer, and later chunk requests must carry the
    // same id. The connection number is stored with it so that connectionEnded() can drop it.
    case kStartSaveServerLog: return startDownload(connection, h, true);
    case kStartBackup: return startDownload(connection, h, false);
    case kStartRestore: return startUpload(connection, h);
    case kLogChunk:
        // A cancel comes as a chunk command with its flag set, and its answer keeps the size of
        // that command's chunk answer.
        return h.cancelFlag ? cancel(h, kLogChunkResponseSize) : nextDownload(h, true);
    case kBackupChunk:
        return h.cancelFlag ? cancel(h, kBackupChunkResponseSize) : nextDownload(h, false);
    case kRestoreChunk:
        return h.cancelFlag ? cancel(h, kRestoreChunkResponseSize)
                            : nextUpload(h, body, raw);
    default:
        log_.line("side %c: unknown command %u, refused", "XY"[side], h.commandType);
        return refuse(h, 0, kNoSuchTransfer);
    }
}

Reply ServerState::login(int side, const Header &h, const Bytes &body) {
    if (body.size() != kLoginRequestSize) {
        log_.line("side %c: login with %llu bytes refused", "XY"[side],
                  (unsigned long long)body.size());
        return refuse(h, kLoginResponseSize, kRefused);
    }
    namespace in = tavms::clientInfo;
    namespace out = tavms::loginResponse;
    // The body arrives XORed with the request's id. It is undone on a copy, as body is const, and
    // must be undone before any field is read.
    Bytes record = body;
    xorInPlace(record.data(), record.size(), h.requestId);
    Guid client;
    memcpy(client.data(), &record[in::kClientId], client.size());
    const uint8_t *ip = &record[in::kLocalAddress];
    log_.line("side %c: login from %u.%u.%u.%u client %s reqConnectType %u "
              "connectType %u account '%s'",
              "XY"[side], ip[0], ip[1], ip[2], ip[3], guidText(client).c_str(),
              le32(&record[in::kReqConnectType]), record[in::kConnectType],
              textAt(&record[in::kAccount], 32).c_str());
    Bytes answer(out::kSize, 0);
    memcpy(&answer[out::kClientRecord], record.data(), out::kClientRecordSize);
    const LoginWords words = settings_.words();
    // Written after the client record is copied in, since this word belongs to that record and the
    // copy would overwrite it.
    putLE32(&answer[out::kClientRecord + tavms::clientRecord::kClientWord], words.clientWord);
    putLE32(&answer[out::kStatusX], words.status[0]);
    putLE32(&answer[out::kStatusY], words.status[1]);
    putLE32(&answer[out::kTailWord], words.tailWord);
    return replyTo(h, answer);
}

// Display data: operations requested, accounts held and pings served at
// the start, then filler.
Reply ServerState::displayData() {
    Reply r;
    r.body = filler(kDisplayDataSize, 0x11);
    putLE32(&r.body[0], uint32_t(operations_.size()));
    putLE32(&r.body[4], uint32_t(accounts_.size()));
    putLE32(&r.body[8], pings_);
    return r;
}

Reply ServerState::getConfig() {
    Reply r;
    namespace at = tavms::configEnvelope;
    r.body.assign(kConfigEnvelopeSize, 0);
    memcpy(&r.body[at::kRecord], config_record_.data(), kConfigSize);
    putLE32(&r.body[at::kConfigWord], configWord_);
    return r;
}

// The configuration byte that came with the record becomes the word that
// getConfig returns.
Reply ServerState::setConfig(const Bytes &body) {
    namespace at = tavms::configEnvelope;
    memcpy(config_record_.data(), &body[at::kRecord], kConfigSize);
    // One byte widened to a 32-bit word: 0x85 is returned by getConfig() as 133. The mode is
    // logged but not stored.
    configWord_ = body[at::kConfigByte];
    log_.line("configuration set: byte 0x%02x mode %u, starts %s", body[at::kConfigByte],
              le32(&body[at::kConfigMode]), hexPrefix(config_record_, 16).c_str());
    Reply r;
    r.body = sideResult(true);
    return r;
}

// Both sides' current domain become the first 264 bytes of the domain set.
Reply ServerState::setDomain(const Bytes &body) {
    // Uses 264 of the 268 bytes received; the last four are not kept. The second record starts at
    // offset 264.
    memcpy(&domains_[0], body.data(), kCurrentDomainSize);
    memcpy(&domains_[kCurrentDomainSize], body.data(), kCurrentDomainSize);
    domainSet_ = true;
    log_.line("domain set: '%s'", textAt(body.data(), kCurrentDomainSize).c_str());
    Reply r;
    r.body = sideResult(true);
    return r;
}

Reply ServerState::currentDomain() {
    Reply r;
    r.body.assign(kCurrentDomainResponseSize, 0);
    // Copies both records at once, 2 x 264 = 528 bytes, into an answer of 552. The copy has no
    // bound of its own, so domains_ must not outgrow the answer.
    memcpy(r.body.data(), domains_.data(), domains_.size());
    r.body[tavms::currentDomain::kFlag] = domainSet_ ? 1 : 0;
    return r;
}

Reply ServerState::pingResult() {
    // Counted before the answer is built, so the first ping after a reset reports 1.
    ++pings_;
    Reply r;
    r.body = filler(kPingResultSize, 0x22);
    putLE32(&r.body[0], pings_);
    return r;
}

Reply ServerState::requestOperation(const Bytes &body) {
    operations_.push_back(body);
    log_.line("operation %u requested: %s", unsigned(operations_.size()),
              hexPrefix(body, 16).c_str());
    // The request is stored as raw bytes and not carried out; the empty reply becomes an answer
    // without a body.
    return Reply{};
}

Reply ServerState::allGroups() {
    Reply r;
    for (size_t i = 0; i < config_.groups.size(); ++i) {
        Bytes group(kGroupSize, 0);
        // At most 31 characters are copied, so byte 31 stays zero and ends the name before the
        // number at offset 32.
        memcpy(group.data(), config_.groups[i].data(),
               std::min(config_.groups[i].size(), size_t(31)));
        // Numbers start at 1 in configured order: two groups give 128 bytes, numbered 1 and 2, and
        // no groups give an empty body.
        putLE32(&group[32], uint32_t(i + 1));
        r.body.insert(r.body.end(), group.begin(), group.end());
    }
    return r;
}

// Selector 0 lists every account; selector 1 with value 1 the account of
// exactly that name, with value 2 the accounts whose name starts with it.
Reply ServerState::getAccounts(const Header &h, const Bytes &body) {
    namespace at = tavms::accountRequest;
    int selector = int(le32(&body[at::kSelector]));
    std::string name = textAt(&body[at::kName], kNameField);
    int value = int(le32(&body[at::kSelectorValue]));
    Reply r = replyTo(h);
    for (const Bytes &account : accounts_) {
        std::string held = accountName(account);
        // Any selector other than 1 lists everything, not just 0. With selector 1, a value other
        // than 1 or 2 matches nothing, and an empty name with value 2 matches every account.
        bool match = selector != 1 || (value == 1 && held == name) ||
                     (value == 2 && held.compare(0, name.size(), name) == 0);
        if (match) {
            r.body.insert(r.body.end(), account.begin(), account.end());
        }
    }
    // The key is the answer's id, not the request's. It runs on across the joined records: 328
    // bytes are 20 keys and 8 bytes, so the second account starts at key byte 8.
    xorInPlace(r.body.data(), r.body.size(), r.header.requestId);
    log_.line("accounts listed: selector %d '%s' value %d, %u of %u", selector,
              name.c_str(), value, unsigned(r.body.size() / kAccountSize),
              unsigned(accounts_.size()));
    return r;
}

// Kind 1 adds, 2 replaces, 3 deletes the account named in the record;
// 4 adds it or replaces the one of that name. A name that is already there
// (add) or missing (replace, delete) is refused.
Reply ServerState::setAccount(const Header &h, const Bytes &body) {
    if (body.size() != kAccountUpdateSize) {
        return refuse(h, kSideResultSize, kRefused);
    }
    Bytes plain = body;
    // Must come before the kind and the name are read, as both are covered by the XOR with the
    // request's id.
    xorInPlace(plain.data(), plain.size(), h.requestId);
    int kind = int(le32(&plain[tavms::accountUpdate::kUpdateKind]));
    Bytes account(plain.begin() + tavms::accountUpdate::kAccount, plain.end());
    std::string name = accountName(account);
    // Names are compared as accountName() cuts them, so two that agree in their first 22 bytes
    // count as one account.
    auto held = std::find_if(accounts_.begin(), accounts_.end(), [&](const Bytes &a) {
        return accountName(a) == name;
    });
    bool exists = held != accounts_.end();
    // Kind 4 passes whether or not the name is held; a kind outside 1 to 4 is refused and changes
    // nothing.
    bool ok = (kind == 1 && !exists) || ((kind == 2 || kind == 3) && exists) || kind == 4;
    // After this test and the next, what is left is an accepted name not yet held, from kind 1 or
    // 4, which is appended. That keeps one record per name.
    if (ok && exists && kind != 3) {
        *held = account;
    } else if (ok && exists) {
        accounts_.erase(held);
    } else if (ok) {
        accounts_.push_back(account);
    }
    log_.line("account '%s' update kind %d %s, %u held", name.c_str(), kind,
              ok ? "done" : "refused", unsigned(accounts_.size()));
    Reply r = replyTo(h, sideResult(ok));
    // A refusal is reported three times: in the header and in the code of each side. The flag byte
    // is already 0 from sideResult(false).
    if (!ok) {
        r.header.errorCode = kRefused;
        putLE64(&r.body[tavms::sideResult::kCodes], kRefused);
        putLE64(&r.body[tavms::sideResult::kCodes + 8], kRefused);
    }
    return r;
}

} // namespace tavsim
