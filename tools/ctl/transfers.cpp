#include "transfers.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "arguments.h"
#include "codes.h"
#include "output_file.h"
#include "streams.h"
#include "tool_platform.h"

namespace tavctl {

using namespace TAV::R01::App;
using Access = TAV::MTL::TavMsAccess;

namespace {

// The calls that start and cancel one kind of transfer, and the names of
// its three calls, for messages.
struct TransferCalls {
    const char *command;
    const char *startName;
    const char *nextName;
    const char *cancelName;
    int (Access::*start)(_GUID &, int &, TAV::ErrCode &);
    int (Access::*cancel)(_GUID, int &, TAV::ErrCode &);
};

struct TransferResult {
    uint64_t bytes = 0;
    unsigned parts = 0;
    int word = 0;
    bool cancelled = false;
};

enum class PartFailure { kNone, kCall, kFile };

// What moving one part came to.
struct PartMoved {
    PartFailure failure = PartFailure::kNone;
    TAV::ErrCode err;         // with kCall: what the part's call returned
    std::string fileError;    // with kFile: why the part could not be written
    bool last = false;
    uint64_t expected = 0;    // the whole transfer's size, as far as known
};

// Where the parts of a transfer come from or go to.
class TransferParts {
public:
    virtual ~TransferParts() = default;
    // Moves the part after the `t.parts` moved so far and counts it in `t`.
    virtual PartMoved move(const _GUID &id, TransferResult &t) = 0;
    // After the last part, or a cancel the user asked for: keeps what was
    // moved, or drops it.
    virtual bool finish(bool cancelled, std::string &error) = 0;
};

// Interrupts are polled between the parts of a transfer while this lives;
// outside a transfer an interrupt ends the process at once.
class InterruptScope {
public:
    explicit InterruptScope(const std::string &cleanupPath) {
        tavtools::armInterrupts(cleanupPath.c_str());
    }
    ~InterruptScope() { tavtools::disarmInterrupts(); }
};

// Tells the server that the transfer is abandoned after an interrupt, and
// reports the interrupt.
int abandonTransfer(Session &s, const TransferCalls &calls, const _GUID &id) {
    int cs = 0;
    TAV::ErrCode err;
    bool cancelled = (s.access().*calls.cancel)(id, cs, err) == 0;
    std::string message = std::string(calls.command) + " interrupted; " +
                          (cancelled ? "the transfer was cancelled on the server"
                                     : std::string(calls.cancelName) + " failed: " +
                                           codeName(err.code) + " " + codeHex(err.code));
    return problem(s.output(), "interrupted", message, kExitInterrupted);
}

// A part that did not get through. A part that could not be written ends
// the transfer, which the server is told, so that it waits for no more.
int partFailed(Session &s, const TransferCalls &calls, const _GUID &id, const PartMoved &moved) {
    if (moved.failure == PartFailure::kCall) {
        return s.requestFailed(calls.nextName, moved.err);
    }
    int cs = 0;
    TAV::ErrCode ignored;
    (s.access().*calls.cancel)(id, cs, ignored);
    return problem(s.output(), "file", moved.fileError, kExitFile);
}

// The cancel the user asked for with --cancel-after.
int cancelAsked(Session &s, const TransferCalls &calls, const _GUID &id, Progress &progress,
                TransferResult &t) {
    int cs = 0;
    TAV::ErrCode err;
    if ((s.access().*calls.cancel)(id, cs, err) != 0) {
        progress.abandon();
        return s.requestFailed(calls.cancelName, err);
    }
    t.cancelled = true;
    return kExitOk;
}

// Moves parts until the last one, an interrupt, or the part after which
// the user asked to cancel. The bar is cleared before any message.
int moveParts(Session &s, const TransferCalls &calls, TransferParts &parts, const _GUID &id,
              unsigned cancelAfter, Progress &progress, TransferResult &t) {
    for (;;) {
        PartMoved moved = parts.move(id, t);
        if (moved.failure != PartFailure::kNone) {
            progress.abandon();
            return partFailed(s, calls, id, moved);
        }
        if (moved.last) {
            return kExitOk;
        }
        if (tavtools::interrupted()) {
            progress.abandon();
            return abandonTransfer(s, calls, id);
        }
        progress.update(t.bytes, moved.expected);
        if (cancelAfter && t.parts >= cancelAfter) {
            return cancelAsked(s, calls, id, progress, t);
        }
    }
}

void reportTransfer(Session &s, const _GUID &id, const std::string &file,
                    const TransferResult &t) {
    Report r(s.output());
    r.text("transfer", guidText(id));
    r.text("file", file);
    r.number("bytes", (long long)t.bytes);
    r.number("parts", t.parts);
    r.number("word", t.word);
    r.flag("cancelled", t.cancelled);
    r.print();
}

// Connects, starts the transfer and moves its parts. An interrupt removes
// `cleanupPath`, if given, when it ends the process.
int transfer(Session &s, const TransferCalls &calls, TransferParts &parts,
             const std::string &cleanupPath, const std::string &file, unsigned cancelAfter) {
    int status = s.connect();
    if (status != kExitOk) return status;
    InterruptScope interrupts(cleanupPath);
    _GUID id;
    int cs = 0;
    TAV::ErrCode err;
    if ((s.access().*calls.start)(id, cs, err) != 0) {
        return s.requestFailed(calls.startName, err);
    }
    Progress progress(calls.command, s.progressMode());
    TransferResult t;
    status = moveParts(s, calls, parts, id, cancelAfter, progress, t);
    if (status != kExitOk) return status;
    std::string error;
    if (!parts.finish(t.cancelled, error)) {
        progress.abandon();
        return problem(s.output(), "file", error, kExitFile);
    }
    progress.finish(t.bytes);
    reportTransfer(s, id, file, t);
    return kExitOk;
}

// Estimates the whole transfer from the parts so far, chunks being of
// equal size but the last.
uint64_t estimate(uint64_t done, const _TavDivideRequestStatus &st) {
    if (st.lastPartNo <= st.partNo) {
        return done;
    }
    return done + st.size * uint64_t(st.lastPartNo - st.partNo);
}

using Receive = int (*)(Access &, _GUID, _TavDivideRequestStatus &, int &, void **, int &,
                        TAV::ErrCode &);

// A download: each part the server sends is written to the file.
class ReceivedParts : public TransferParts {
public:
    ReceivedParts(Session &s, Receive receive, OutputFile &file)
        : s_(s), receive_(receive), file_(file) {}

    PartMoved move(const _GUID &id, TransferResult &t) override {
        PartMoved moved;
        _TavDivideRequestStatus st{};
        void *chunk = nullptr;
        int cs = 0;
        bool received = receive_(s_.access(), id, st, t.word, &chunk, cs, moved.err) == 0;
        bool written = !received || !chunk || file_.write(chunk, size_t(st.size), moved.fileError);
        s_.release(chunk);
        if (!received || !written) {
            moved.failure = received ? PartFailure::kFile : PartFailure::kCall;
            return moved;
        }
        t.bytes += st.size;
        ++t.parts;
        moved.last = st.partNo >= st.lastPartNo;
        moved.expected = estimate(t.bytes, st);
        return moved;
    }

    bool finish(bool cancelled, std::string &error) override {
        // A cancelled download is no backup: nothing is kept under the name.
        if (cancelled) {
            file_.discard();
            return true;
        }
        return file_.commit(error);
    }

private:
    Session &s_;
    Receive receive_;
    OutputFile &file_;
};

// The image a restore sends, read a part at a time, so that memory stays
// the same at any size. Every part names the count of parts, so the size
// must be known before the first one goes: a file's is, and stdin that is
// no file (a pipe) is first copied to a scratch file to learn it.
class ImageSource {
public:
    ImageSource() = default;
    ImageSource(const ImageSource &) = delete;
    ImageSource &operator=(const ImageSource &) = delete;
    ~ImageSource() {
        if (file_ && file_ != stdin) fclose(file_);
    }

    bool open(const std::string &path, std::string &error) {
        name_ = path == kStandardStream ? "stdin" : path;
        if (path == kStandardStream) {
            tavtools::setBinary(stdin);
            file_ = stdin;
        } else if (!(file_ = fopen(path.c_str(), "rb"))) {
            error = name_ + ": " + strerror(errno);
            return false;
        }
        return tavtools::bytesLeftInFile(file_, size_) || spool(error);
    }

    uint64_t size() const { return size_; }

    // The next `size` bytes; a file that ends sooner changed since the
    // transfer began, and the image is no longer the one announced.
    bool read(uint8_t *into, size_t size, std::string &error) {
        if (size && fread(into, 1, size, file_) != size) {
            error = ferror(file_) ? name_ + ": read error: " + strerror(errno)
                                  : name_ + ": ended before the " + std::to_string(size_) +
                                        " bytes it held when the restore began";
            return false;
        }
        return true;
    }

private:
    // Copies what is left of the stream to a scratch file and reads that.
    bool spool(std::string &error) {
        FILE *scratch = tavtools::scratchFile();
        if (!scratch) {
            error = name_ + ": no scratch file to hold it: " + strerror(errno);
            return false;
        }
        std::vector<uint8_t> buffer(kSpoolBuffer);
        size_t n;
        size_ = 0;
        bool written = true;
        while (written && (n = fread(buffer.data(), 1, buffer.size(), file_)) > 0) {
            written = fwrite(buffer.data(), 1, n, scratch) == n;
            size_ += n;
        }
        bool ok = written && !ferror(file_) && fflush(scratch) == 0 &&
                  fseek(scratch, 0, SEEK_SET) == 0;
        error = ok ? "" : name_ + ": could not be copied to a scratch file: " + strerror(errno);
        if (file_ != stdin) fclose(file_);
        file_ = scratch;
        return ok;
    }

    static constexpr size_t kSpoolBuffer = 1 << 20;
    std::string name_;
    FILE *file_ = nullptr;
    unsigned long long size_ = 0;
};

// An upload: the image is sent in parts of `chunkSize` bytes, the last one
// shorter. An empty image is one empty part.
class SentParts : public TransferParts {
public:
    SentParts(Session &s, ImageSource &image, size_t chunkSize, unsigned count)
        : s_(s), image_(image), chunkSize_(chunkSize), count_(count),
          chunk_(std::min<uint64_t>(chunkSize, std::max<uint64_t>(image.size(), 1))) {}

    PartMoved move(const _GUID &id, TransferResult &t) override {
        PartMoved moved;
        unsigned part = t.parts + 1;
        size_t size = size_t(std::min<uint64_t>(chunkSize_, image_.size() - t.bytes));
        if (!image_.read(chunk_.data(), size, moved.fileError)) {
            moved.failure = PartFailure::kFile;
            return moved;
        }
        _TavDivideRequestStatus st{size, part, count_};
        int cs = 0;
        if (s_.access().nextRestoreGuestOS(id, st, t.word, t.bytes, image_.size(), chunk_.data(),
                                           cs, moved.err) != 0) {
            moved.failure = PartFailure::kCall;
            return moved;
        }
        t.bytes += size;
        ++t.parts;
        moved.last = part == count_;
        moved.expected = image_.size();
        return moved;
    }

    bool finish(bool, std::string &) override { return true; }

private:
    Session &s_;
    ImageSource &image_;
    size_t chunkSize_;
    unsigned count_;
    std::vector<uint8_t> chunk_;
};

struct Download {
    TransferCalls calls;
    Receive receive;
};

const Download kBackup = {
    {"backup", "startBackupGuestOS", "nextBackupGuestOS", "cancelBackupGuestOS",
     &Access::startBackupGuestOS, &Access::cancelBackupGuestOS},
    [](Access &a, _GUID id, _TavDivideRequestStatus &st, int &word, void **chunk, int &cs,
       TAV::ErrCode &e) { return a.nextBackupGuestOS(id, st, word, chunk, cs, e); }};

const Download kServerLog = {
    {"log", "startSaveServerLog", "nextSaveServerLog", "cancelSaveServerLog",
     &Access::startSaveServerLog, &Access::cancelSaveServerLog},
    [](Access &a, _GUID id, _TavDivideRequestStatus &st, int &word, void **chunk, int &cs,
       TAV::ErrCode &e) {
        // The server log's answer carries a flag and the sides' codes too,
        // which the transfer does not need.
        bool flag = false;
        TAV::ErrCode codes[2];
        return a.nextSaveServerLog(id, flag, st, word, chunk, codes, cs, e);
    }};

const TransferCalls kRestore = {"restore", "startRestoreGuestOS", "nextRestoreGuestOS",
                                "cancelRestoreGuestOS", &Access::startRestoreGuestOS,
                                &Access::cancelRestoreGuestOS};

// The file is opened before anything is sent; the part file it writes is
// what an interrupt removes.
int download(Session &s, const Download &kind, const std::string &out, unsigned cancelAfter) {
    OutputFile file;
    std::string error;
    if (!file.open(out, error)) {
        return problem(s.output(), "file", error, kExitFile);
    }
    ReceivedParts parts(s, kind.receive, file);
    return transfer(s, kind.calls, parts, file.partPath(), out, cancelAfter);
}

} // namespace

int backup(Session &s, const std::string &out, unsigned cancelAfter) {
    return download(s, kBackup, out, cancelAfter);
}

int saveServerLog(Session &s, const std::string &out, unsigned cancelAfter) {
    return download(s, kServerLog, out, cancelAfter);
}

int restore(Session &s, const std::string &in, size_t chunkSize, unsigned cancelAfter) {
    ImageSource image;
    std::string error;
    if (!image.open(in, error)) {
        return problem(s.output(), "file", error, kExitFile);
    }
    uint64_t parts = std::max<uint64_t>(1, (image.size() + chunkSize - 1) / chunkSize);
    if (parts > UINT32_MAX) {
        return problem(s.output(), "usage",
                       in + ": " + std::to_string(parts) + " parts of --chunk " +
                           std::to_string(chunkSize) + " bytes; a transfer counts at most " +
                           std::to_string(UINT32_MAX) + ", give a larger --chunk",
                       kExitUsage);
    }
    SentParts sent(s, image, chunkSize, unsigned(parts));
    return transfer(s, kRestore, sent, "", in, cancelAfter);
}

} // namespace tavctl
