#include "state.h"

#include "files.h"
#include "tool_platform.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <filesystem>

namespace tavsim {

namespace {
// Server result codes the simulator sends; the client maps 5 to its
// argument code and 6 to its general failure code.
constexpr uint64_t kRefused = 5;
constexpr uint64_t kNoSuchTransfer = 6;
constexpr size_t kNameField = 22;

Reply replyTo(const Header &request, Bytes body = {}) {
    Reply r;
    r.header.commandType = request.commandType;
    r.header.requestId = randomGuid();
    r.header.lastFlag = 1;
    r.body = std::move(body);
    return r;
}

// The body is all zeros but has the length the caller asks for, so a refusal can keep the shape of
// the command's normal answer; with size 0 only the header goes out.
Reply refuse(const Header &request, size_t bodySize, uint64_t code) {
    Reply r = replyTo(request, Bytes(bodySize, 0));
    r.header.errorCode = code;
    return r;
}

// The 24-byte answer of a write: flag byte, then two zero side codes.
Bytes sideResult(bool flag) {
    Bytes b(kSideResultSize, 0);
    b[0] = flag ? 1 : 0;
    return b;
}

// Deterministic filler, so that a tool's dumps stay the same between runs.
Bytes filler(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) {
        // The sum wraps at 256: with seed 0x11 the bytes start 17, 30, 43, and byte 19 is 264 -
        // 256 = 8.
        b[i] = uint8_t(seed + i * 13);
    }
    return b;
}

std::string textAt(const uint8_t *p, size_t max) {
    // A field filled to its last byte has no terminator, so the search stops at max; the caller
    // must own at least max readable bytes.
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

uint32_t clamp32(uint64_t v) { return v > 0x7FFFFFFFu ? 0x7FFFFFFFu : uint32_t(v); }
} // namespace

struct ServerState::Download {
    int connection = 0;
    Bytes memory;        // the log snapshot
    std::ifstream file;  // the image
    bool fromFile = false;
    uint64_t total = 0;
    uint64_t sent = 0;
    uint32_t part = 0;
    uint32_t lastPart = 1;
};

// An unfinished restore: its parts go to the partial file, which is
// renamed onto the target when the last part arrives. Dropped for any other
// reason (cancel, error, the connection's end, a new restore into the same
// file, the simulator's stop), it removes the partial file.
struct ServerState::Upload {
    int connection = 0;
    std::ofstream file;
    std::string partPath;
    std::string target;
    uint64_t written = 0;
    bool renamed = false;

    ~Upload() {
        if (!renamed) {
            file.close();
            std::remove(partPath.c_str());
        }
    }
};

ServerState::ServerState(const SimConfig &config, Logger &log)
    : config_(config), log_(log), config_record_(kConfigSize, 0),
      domains_(2 * kCurrentDomainSize, 0) {
    const char text[] = "tavms-sim default configuration";
    memcpy(config_record_.data(), text, sizeof text);
}

ServerState::~ServerState() = default;

// A name relative to --dir; an absolute name stands for itself.
std::string ServerState::pathOf(const std::string &name) const {
    return (std::filesystem::path(config_.dataDir) / name).string();
}

std::string ServerState::imagePath() const { return pathOf(config_.image); }

// --restore-to in --dir, or the file it links to: a restore replaces the
// file, not the link.
std::string ServerState::restoreTarget() const {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path named = pathOf(config_.restoreTo);
    if (fs::is_symlink(fs::symlink_status(named, ec))) {
        fs::path target = fs::canonical(named, ec);
        if (!ec) {
            return target.string();
        }
    }
    return named.string();
}

namespace {
// What keeps a restore from writing `target`'s partial file and renaming it
// onto `target`, with the path it is about; empty when nothing does.
// `check` is outputProblem, or creationProblem to try the partial file too.
std::string replaceProblem(const std::string &target,
                           std::string (*check)(const std::string &)) {
    std::string problem = outputProblem(target);
    if (!problem.empty()) {
        return target + ": " + problem;
    }
    const std::string part = target + ".part";
    problem = check(part);
    return problem.empty() ? "" : part + ": " + problem;
}
} // namespace

std::string ServerState::restoreProblem() const {
    return replaceProblem(restoreTarget(), creationProblem);
}

size_t ServerState::accountCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accounts_.size();
}

// Returns a copy, which the caller can walk after the lock is released while new requests are
// still being added.
std::vector<Bytes> ServerState::operations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return operations_;
}

// The lock covers the whole request, so requests arriving on different connections are answered
// one at a time and each sees the previous one's changes complete.
Reply ServerState::handle(int side, int connection, const Header &h, const Bytes &body,
                          const Bytes &raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (h.commandType) {
    case kLogin: return login(side, h, body);
    case kGetDisplayData: return replyTo(h, displayData().body);
    case kGetConfig: return replyTo(h, getConfig().body);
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
    // The starts get the connection's number, the same one serve() passes to connectionEnded()
    // when that client is gone.
    case kStartSaveServerLog: return startDownload(connection, h, true);
    case kStartBackup: return startDownload(connection, h, false);
    case kStartRestore: return startUpload(connection, h);
    // One command both moves a chunk and cancels the transfer; the header's cancel flag decides
    // which.
    case kLogChunk:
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
    Bytes record = body;
    xorInPlace(record.data(), record.size(), h.requestId);
    Guid client;
    memcpy(client.data(), &record[16], 16);
    const uint8_t *ip = &record[0];
    log_.line("side %c: login from %u.%u.%u.%u client %s reqConnectType %u "
              "connectType %u account '%s'",
              "XY"[side], ip[0], ip[1], ip[2], ip[3], guidText(client).c_str(),
              le32(&record[12]), record[36], textAt(&record[37], 32).c_str());
    Bytes answer(kLoginResponseSize, 0);
    memcpy(answer.data(), record.data(), kLoginRequestSize);
    putLE32(&answer[32], config_.clientWord);
    putLE32(&answer[572], config_.statusX);
    putLE32(&answer[576], config_.statusY);
    putLE32(&answer[580], config_.tailWord);
    return replyTo(h, answer);
}

// Display data: operations requested, accounts held and pings served at
// the start, then filler.
Reply ServerState::displayData() {
    Reply r;
    r.body = filler(kDisplayDataSize, 0x11);
    // The counts replace the first 12 bytes of the filler, so they have to be written after it.
    putLE32(&r.body[0], uint32_t(operations_.size()));
    putLE32(&r.body[4], uint32_t(accounts_.size()));
    putLE32(&r.body[8], pings_);
    return r;
}

Reply ServerState::getConfig() {
    Reply r;
    r.body.assign(kConfigEnvelopeSize, 0);
    memcpy(r.body.data(), config_record_.data(), kConfigSize);
    putLE32(&r.body[kConfigSize], configWord_);
    return r;
}

// The configuration byte that came with the record becomes the word that
// getConfig returns.
Reply ServerState::setConfig(const Bytes &body) {
    memcpy(config_record_.data(), body.data(), kConfigSize);
    // Only one byte is kept, so 0x05 comes back from getConfig() as the little-endian word 05 00
    // 00 00. The mode four bytes further on is logged but not stored.
    configWord_ = body[kConfigSize];
    log_.line("configuration set: byte 0x%02x mode %u, starts %s", body[kConfigSize],
              le32(&body[kConfigSize + 4]), hexPrefix(config_record_, 16).c_str());
    Reply r;
    r.body = sideResult(true);
    return r;
}

// Both sides' current domain become the first 264 bytes of the domain set.
Reply ServerState::setDomain(const Bytes &body) {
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
    // The two 264-byte copies fill bytes 0 to 527, which puts the flag at 528.
    memcpy(r.body.data(), domains_.data(), domains_.size());
    r.body[528] = domainSet_ ? 1 : 0;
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
    // An empty body is the normal answer here; handle() adds the header.
    return Reply{};
}

Reply ServerState::allGroups() {
    Reply r;
    for (size_t i = 0; i < config_.groups.size(); ++i) {
        Bytes group(kGroupSize, 0);
        // At most 31 bytes of the name are copied, so byte 31 stays zero and ends it. The numbers
        // at offset 32 count from 1 in the order of the configured groups; with no groups the body
        // is empty.
        memcpy(group.data(), config_.groups[i].data(),
               std::min(config_.groups[i].size(), size_t(31)));
        putLE32(&group[32], uint32_t(i + 1));
        r.body.insert(r.body.end(), group.begin(), group.end());
    }
    return r;
}

// Selector 0 lists every account; selector 1 with value 1 the account of
// exactly that name, with value 2 the accounts whose name starts with it.
Reply ServerState::getAccounts(const Header &h, const Bytes &body) {
    int selector = int(le32(&body[0]));
    std::string name = textAt(&body[4], kNameField);
    int value = int(le32(&body[28]));
    Reply r = replyTo(h);
    for (const Bytes &account : accounts_) {
        std::string held = accountName(account);
        // Any selector other than 1 lists everything, while selector 1 with a value other than 1
        // or 2 matches nothing. For value 2, "adm" finds "admin" but not "ad", and an empty name
        // matches every account.
        bool match = selector != 1 || (value == 1 && held == name) ||
                     (value == 2 && held.compare(0, name.size(), name) == 0);
        if (match) {
            r.body.insert(r.body.end(), account.begin(), account.end());
        }
    }
    // Runs after the last record is appended, and with the reply's id as key, since that is the id
    // the client receives with this body.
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
    xorInPlace(plain.data(), plain.size(), h.requestId);
    int kind = int(le32(&plain[0]));
    // The first four bytes are the kind and the rest is the record, stored decoded so that names
    // can be compared directly.
    Bytes account(plain.begin() + 4, plain.end());
    std::string name = accountName(account);
    auto held = std::find_if(accounts_.begin(), accounts_.end(), [&](const Bytes &a) {
        return accountName(a) == name;
    });
    bool exists = held != accounts_.end();
    // Names stay unique: adding needs a free name, and kind 4 replaces when the name is taken. A
    // kind outside 1 to 4 is refused.
    bool ok = (kind == 1 && !exists) || ((kind == 2 || kind == 3) && exists) || kind == 4;
    if (ok && exists && kind != 3) {
        *held = account;
    } else if (ok && exists) {
        // Kind 3 is the only one left here, as 2 and 4 on a held name were handled above. The
        // iterator is not valid after the erase.
        accounts_.erase(held);
    } else if (ok) {
        accounts_.push_back(account);
    }
    log_.line("account '%s' update kind %d %s, %u held", name.c_str(), kind,
              ok ? "done" : "refused", unsigned(accounts_.size()));
    Reply r = replyTo(h, sideResult(ok));
    if (!ok) {
        // A refusal shows in the header and in both side codes at offsets 8 and 16, while the flag
        // byte is already 0 from sideResult().
        r.header.errorCode = kRefused;
        putLE64(&r.body[8], kRefused);
        putLE64(&r.body[16], kRefused);
    }
    return r;
}

Reply ServerState::startDownload(int connection, const Header &h, bool isLog) {
    auto d = std::make_unique<Download>();
    d->connection = connection;
    if (isLog) {
        d->memory = log_.snapshot();
        d->total = d->memory.size();
    } else {
        std::string path = imagePath();
        d->file.open(path, std::ios::binary | std::ios::ate);
        if (!d->file) {
            log_.line("backup refused: cannot open %s", path.c_str());
            return refuse(h, 0, kNoSuchTransfer);
        }
        d->total = uint64_t(d->file.tellg());
        d->file.seekg(0);
        d->fromFile = true;
    }
    size_t chunk = std::min(std::max<size_t>(config_.chunkSize, 1), kMaxChunk);
    d->lastPart = uint32_t(std::max<uint64_t>(1, (d->total + chunk - 1) / chunk));
    log_.line("%s %s started: %llu bytes in %u parts", isLog ? "log save" : "backup",
              guidText(h.requestId).c_str(), (unsigned long long)d->total, d->lastPart);
    downloads_[h.requestId] = std::move(d);
    return replyTo(h);
}

// Each chunk: its status record (size, part number, last part number), then
// for a backup a word that is 1 on the last part; for a log the flag byte 1
// on the last part, two zero side codes and the log's total size.
Reply ServerState::nextDownload(const Header &h, bool isLog) {
    size_t answerSize = isLog ? kLogChunkResponseSize : kBackupChunkResponseSize;
    auto found = downloads_.find(h.requestId);
    if (found == downloads_.end()) {
        log_.line("chunk of unknown transfer %s refused", guidText(h.requestId).c_str());
        return refuse(h, answerSize, kNoSuchTransfer);
    }
    Download &d = *found->second;
    size_t chunk = std::min(std::max<size_t>(config_.chunkSize, 1), kMaxChunk);
    size_t size = size_t(std::min<uint64_t>(chunk, d.total - d.sent));
    Reply r = replyTo(h, Bytes(answerSize, 0));
    r.raw.resize(size);
    if (d.fromFile) {
        d.file.read(reinterpret_cast<char *>(r.raw.data()), std::streamsize(size));
    } else if (size) {
        memcpy(r.raw.data(), &d.memory[d.sent], size);
    }
    d.sent += size;
    d.part += 1;
    bool last = d.part >= d.lastPart;
    putLE64(&r.body[0], size);
    putLE32(&r.body[8], d.part);
    putLE32(&r.body[12], d.lastPart);
    if (isLog) {
        r.body[16] = last ? 1 : 0;
        putLE32(&r.body[40], clamp32(d.total));
    } else {
        putLE32(&r.body[16], last ? 1 : 0);
    }
    if (last) {
        log_.line("%s %s complete", isLog ? "log save" : "backup",
                  guidText(h.requestId).c_str());
        downloads_.erase(found);
    }
    return r;
}

Reply ServerState::startUpload(int connection, const Header &h) {
    const std::string target = restoreTarget();
    const std::string problem = replaceProblem(target, outputProblem);
    if (!problem.empty()) {
        log_.line("restore refused: %s", problem.c_str());
        return refuse(h, 0, kNoSuchTransfer);
    }
    auto u = std::make_unique<Upload>();
    u->connection = connection;
    u->target = target;
    u->partPath = target + ".part";
    dropUploadsInto(u->partPath);
    u->file.open(u->partPath, std::ios::binary | std::ios::trunc);
    if (!u->file) {
        log_.line("restore refused: cannot write %s", u->partPath.c_str());
        return refuse(h, 0, kNoSuchTransfer);
    }
    log_.line("restore %s started into %s", guidText(h.requestId).c_str(), target.c_str());
    uploads_[h.requestId] = std::move(u);
    return replyTo(h);
}

// Two restores cannot share one partial file: the newer one wins.
void ServerState::dropUploadsInto(const std::string &partPath) {
    for (auto it = uploads_.begin(); it != uploads_.end();) {
        if (it->second->partPath == partPath) {
            log_.line("restore %s abandoned: a new restore writes %s",
                      guidText(it->first).c_str(), partPath.c_str());
            it = uploads_.erase(it);
        } else {
            ++it;
        }
    }
}

void ServerState::connectionEnded(int connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = downloads_.begin(); it != downloads_.end();) {
        it = it->second->connection == connection ? downloads_.erase(it) : std::next(it);
    }
    for (auto it = uploads_.begin(); it != uploads_.end();) {
        if (it->second->connection == connection) {
            log_.line("restore %s abandoned: its connection ended, %s removed",
                      guidText(it->first).c_str(), it->second->partPath.c_str());
            it = uploads_.erase(it);
        } else {
            ++it;
        }
    }
}

// Appends the chunk; the part whose number equals the last part number
// completes the image. The answer is the byte count written so far.
Reply ServerState::nextUpload(const Header &h, const Bytes &body, const Bytes &raw) {
    auto found = uploads_.find(h.requestId);
    if (found == uploads_.end() || body.size() != kRestoreChunkRequestSize) {
        log_.line("restore chunk of unknown transfer %s refused",
                  guidText(h.requestId).c_str());
        return refuse(h, kRestoreChunkResponseSize, kNoSuchTransfer);
    }
    Upload &u = *found->second;
    uint64_t size = le64(&body[16]);
    uint32_t part = le32(&body[24]);
    uint32_t lastPart = le32(&body[28]);
    // The two 64-bit words the client sends with each part, for tools that
    // check what arrived.
    log_.line("restore %s part %u of %u: %llu bytes, words %016llx %016llx",
              guidText(h.requestId).c_str(), part, lastPart, (unsigned long long)size,
              (unsigned long long)le64(&body[32]), (unsigned long long)le64(&body[40]));
    if (size != raw.size()) {
        log_.line("restore part %u announces %llu bytes, %llu came", part,
                  (unsigned long long)size, (unsigned long long)raw.size());
    }
    u.file.write(reinterpret_cast<const char *>(raw.data()), std::streamsize(raw.size()));
    if (part == lastPart) {
        u.file.close();
    }
    if (!u.file) {
        log_.line("restore %s failed: cannot write %s", guidText(h.requestId).c_str(),
                  u.partPath.c_str());
        uploads_.erase(found);
        return refuse(h, kRestoreChunkResponseSize, kNoSuchTransfer);
    }
    u.written += raw.size();
    Reply r = replyTo(h, Bytes(kRestoreChunkResponseSize, 0));
    putLE32(&r.body[0], clamp32(u.written));
    if (part == lastPart) {
        std::string error;
        u.renamed = tavtools::replaceFile(u.partPath, u.target, error);
        log_.line("restore %s complete: %llu bytes%s%s", guidText(h.requestId).c_str(),
                  (unsigned long long)u.written, u.renamed ? "" : ", not kept: ",
                  error.c_str());
        if (!u.renamed) {
            r.header.errorCode = kNoSuchTransfer;
        }
        uploads_.erase(found);
    }
    return r;
}

Reply ServerState::cancel(const Header &h, size_t bodySize) {
    bool known = downloads_.erase(h.requestId) + uploads_.erase(h.requestId) > 0;
    log_.line("transfer %s cancelled%s", guidText(h.requestId).c_str(),
              known ? "" : " (unknown)");
    return replyTo(h, Bytes(bodySize, 0));
}

} // namespace tavsim
