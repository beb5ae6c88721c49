// The chunked transfers: backup and log save stream out, restore streams in.
#include "pair/state.h"

#include "base/files.h"
#include "body_layouts.h"
#include "pair/answers.h"
#include "tool_platform.h"

#include <string.h>

#include <algorithm>
#include <filesystem>

namespace tavsim {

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


// Built and destroyed where the transfers' records are complete.
ServerState::ServerState(const SimConfig &config, LiveSettings &settings, Logger &log)
    : config_(config), settings_(settings), log_(log) {
    reset();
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

nlohmann::json ServerState::transfers() {
    nlohmann::json list = nlohmann::json::array();
    for (const auto &d : downloads_) {
        list.push_back({{"requestId", guidText(d.first)},
                        {"kind", d.second->fromFile ? "backup" : "log"},
                        {"connection", d.second->connection},
                        {"part", d.second->part},
                        {"lastPart", d.second->lastPart}});
    }
    for (const auto &u : uploads_) {
        list.push_back({{"requestId", guidText(u.first)},
                        {"kind", "restore"},
                        {"connection", u.second->connection},
                        {"written", u.second->written}});
    }
    return list;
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
    ChunkStatus status;
    status.size = size;
    status.part = d.part;
    status.lastPart = d.lastPart;
    if (isLog) {
        writeChunkStatus(&r.body[tavms::logChunk::kStatus], status);
        r.body[tavms::logChunk::kFlag] = last ? 1 : 0;
        putLE32(&r.body[tavms::logChunk::kWord], clamp32(d.total));
    } else {
        writeChunkStatus(&r.body[tavms::backupChunk::kStatus], status);
        putLE32(&r.body[tavms::backupChunk::kWord], last ? 1 : 0);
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
    namespace at = tavms::restoreChunk;
    const ChunkStatus status = readChunkStatus(&body[at::kStatus]);
    const uint64_t size = status.size;
    const uint32_t part = status.part;
    const uint32_t lastPart = status.lastPart;
    // The two 64-bit words the client sends with each part, for tools that
    // check what arrived.
    log_.line("restore %s part %u of %u: %llu bytes, words %016llx %016llx",
              guidText(h.requestId).c_str(), part, lastPart, (unsigned long long)size,
              (unsigned long long)le64(&body[at::kFirst]),
              (unsigned long long)le64(&body[at::kSecond]));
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
    putLE32(&r.body[tavms::restoreResponse::kWord], clamp32(u.written));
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
