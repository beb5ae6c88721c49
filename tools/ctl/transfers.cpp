#include "transfers.h"

#include <algorithm>

#include "arguments.h"
#include "codes.h"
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

// An upload: the image, read whole before the transfer starts, is sent in
// parts of `chunkSize` bytes, the last one shorter. An empty image is one
// empty part.
class SentParts : public TransferParts {
public:
    SentParts(Session &s, const Bytes &data, size_t chunkSize)
        : s_(s), data_(data), chunkSize_(chunkSize),
          count_(unsigned(std::max<size_t>(1, (data.size() + chunkSize - 1) / chunkSize))) {}

    PartMoved move(const _GUID &id, TransferResult &t) override {
        static const uint8_t kNothing = 0;  // the chunk pointer of an empty image
        PartMoved moved;
        unsigned part = t.parts + 1;
        size_t size = std::min(chunkSize_, data_.size() - size_t(t.bytes));
        _TavDivideRequestStatus st{size, part, count_};
        const void *chunk = data_.empty() ? &kNothing : &data_[size_t(t.bytes)];
        int cs = 0;
        if (s_.access().nextRestoreGuestOS(id, st, t.word, t.bytes, data_.size(), chunk, cs,
                                           moved.err) != 0) {
            moved.failure = PartFailure::kCall;
            return moved;
        }
        t.bytes += size;
        ++t.parts;
        moved.last = part == count_;
        moved.expected = data_.size();
        return moved;
    }

    bool finish(bool, std::string &) override { return true; }

private:
    Session &s_;
    const Bytes &data_;
    size_t chunkSize_;
    unsigned count_;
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
    Bytes data;
    std::string error;
    if (!readFile(in, data, error)) {
        return problem(s.output(), "file", error, kExitFile);
    }
    SentParts parts(s, data, chunkSize);
    return transfer(s, kRestore, parts, "", in, cancelAfter);
}

} // namespace tavctl
