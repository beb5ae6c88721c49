// The fuzz target: the input is the server's side of one conversation.
//
// Layout of an input (every part may be cut short; what is missing counts
// as empty):
//   byte 0        mode: bit 0 = the side to connect (0 X, 1 Y),
//                 bit 1 = reqConnectType 2 instead of 1,
//                 bit 2 = traces formatted (they cost most of a run's time)
//   byte 1        n, the number of calls to run after connect (at most 64)
//   n bytes       one byte per call: low 5 bits choose the call (modulo the
//                 number of calls), high 3 bits a variant of its arguments
//   byte          m, the length of the fragment table
//   m bytes       the fragment table (see fake_net.h), used in a cycle
//   the rest      the bytes the server sends, from the login response on
//
// The object connects first (one side, in the calling thread), then runs the
// calls; after each call the harness checks what the caller may rely on:
// the result convention, the semaphore released, and the buffers handed
// over really being the caller's, of the size announced. At the end the
// object is disconnected and destroyed and must have given back every
// socket, every socket library start and every heap block.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "TavMsAccess.h"
#include "fake_net.h"
#include "platform/platform.h"

namespace {

namespace App = TAV::R01::App;
using TAV::MTL::TavMsAccess;
using tavfuzz::require;

constexpr unsigned long long kOk = 0x8000005400000000ULL;
constexpr size_t kMaxCalls = 64;

enum Call {
    kGetConfig, kSetConfig, kGetDisplayData, kGetPingResult, kGetCurrentDomain,
    kSetDomain, kRequestOperation, kGetAccounts, kGetAllGroups, kSetAccount,
    kStartBackup, kNextBackup, kCancelBackup, kStartRestore, kNextRestore,
    kCancelRestore, kStartLog, kNextLog, kCancelLog, kDisconnect, kReconnect,
    kConnect, kCallCount
};

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    const uint8_t *take(size_t n, size_t &got) {
        got = n < size - at ? n : size - at;
        const uint8_t *p = data + at;
        at += got;
        return p;
    }
};

// Reads the first and the last byte of a buffer handed to the caller, so
// the sanitizers see a buffer smaller than announced.
void touch(const void *block, size_t size) {
    if (size == 0) {
        return;
    }
    volatile unsigned char sink = 0;
    const unsigned char *b = static_cast<const unsigned char *>(block);
    sink = sink ^ b[0];
    sink = sink ^ b[size - 1];
}

// TAVMTL_FUZZ_VERBOSE=1 prints every call's outcome, to read a crash input.
const bool verbose = getenv("TAVMTL_FUZZ_VERBOSE") != nullptr;

// Inputs whose conversation got past its connect: a fake network that no
// longer serves the library's transfers shows here first.
size_t inputsConnected = 0;

// The result convention: 0 exactly when the code reads success.
void requireResult(int rc, const TAV::ErrCode &err) {
    if (verbose) {
        fprintf(stderr, "  -> %d 0x%016llx\n", rc, err.code);
    }
    require(rc == 0 || rc == -1, "a result other than 0 and -1");
    require((rc == 0) == (err.code == kOk), "result and code disagree");
    tavfuzz::requireIdle();
}

// A request that reached the exchange reports the connection state.
void requireStatus(int connectStatus) {
    require(connectStatus == -7 || connectStatus == 1 || connectStatus == 3,
            "connectStatus outside 1 and 3");
}

// A buffer the library handed over: the caller's to free, of the size
// announced.
void takeBuffer(TavMsAccess &access, void **buffer, size_t size) {
    if (*buffer == nullptr) {
        return;
    }
    require(tavfuzz::ownsBlock(*buffer, size), "a handed-over buffer smaller than announced");
    touch(*buffer, size);
    TAV::ErrCode err;
    require(access.freeData(buffer, err) == 0, "freeData refused a handed-over buffer");
    require(*buffer == nullptr, "freeData left the pointer set");
}

class Conversation {
public:
    Conversation(unsigned char side, int reqConnectType)
        : access_(clientId()), side_(side), reqConnectType_(reqConnectType) {
        memset(&transfer_, 0, sizeof transfer_);
        memset(chunk_, 0x5A, sizeof chunk_);
    }

    void connect() {
        in_addr addresses[2];
        addresses[0].s_addr = 0x7F000002;
        addresses[1].s_addr = 0x7F000003;
        App::TAVMTLTUNEPARAM tune = {1, 1, 1, 1};
        App::_TavAccountInfo account;
        memset(&account, 0x41, sizeof account);
        int side = -7, clientWord = -7, connectStatus = -7, tailWord = -7;
        int pcStatus[2] = {-7, -7};
        TAV::ErrCode err;
        int rc = access_.connect(1, side_, addresses, reqConnectType_, tune, account,
                                 side, clientWord, connectStatus, tailWord,
                                 pcStatus, err);
        requireResult(rc, err);
        if (rc == 0) {
            require(side == side_, "connect kept a side the mode leaves out");
            require(connectStatus == 3, "connected without connectStatus 3");
            ++inputsConnected;
        }
    }

    void run(uint8_t op) {
        const int variant = op >> 5;
        if (verbose) {
            fprintf(stderr, "call %d variant %d\n", (op & 0x1F) % kCallCount, variant);
        }
        switch ((op & 0x1F) % kCallCount) {
        case kGetConfig: getConfig(); break;
        case kSetConfig: setConfig(variant); break;
        case kGetDisplayData: getDisplayData(); break;
        case kGetPingResult: getPingResult(); break;
        case kGetCurrentDomain: getCurrentDomain(variant); break;
        case kSetDomain: setDomain(variant); break;
        case kRequestOperation: requestOperation(); break;
        case kGetAccounts: getAccounts(variant); break;
        case kGetAllGroups: getAllGroups(); break;
        case kSetAccount: setAccount(variant); break;
        case kStartBackup: start(&TavMsAccess::startBackupGuestOS); break;
        case kNextBackup: nextBackup(); break;
        case kCancelBackup: cancel(&TavMsAccess::cancelBackupGuestOS); break;
        case kStartRestore: start(&TavMsAccess::startRestoreGuestOS); break;
        case kNextRestore: nextRestore(variant); break;
        case kCancelRestore: cancel(&TavMsAccess::cancelRestoreGuestOS); break;
        case kStartLog: start(&TavMsAccess::startSaveServerLog); break;
        case kNextLog: nextLog(variant); break;
        case kCancelLog: cancel(&TavMsAccess::cancelSaveServerLog); break;
        case kDisconnect: disconnect(); break;
        case kReconnect: reconnect(); break;
        case kConnect: connect(); break;
        }
    }

    void finish() {
        TAV::ErrCode err;
        requireResult(access_.disconnect(err), err);
    }

private:
    static _GUID clientId() {
        _GUID g;
        memset(&g, 0x33, sizeof g);
        return g;
    }

    void getConfig() {
        App::_TavConfig config;
        int word = 0, status = -7;
        TAV::ErrCode err;
        requireResult(access_.getConfig(config, word, status, err), err);
        requireStatus(status);
    }

    void setConfig(int variant) {
        App::_TavConfig config;
        memset(&config, variant, sizeof config);
        bool flag = false;
        int status = -7;
        TAV::ErrCode codes[2], err;
        const int mode = variant == 7 ? -1 : variant % 3;
        requireResult(access_.setConfig(config, 0xAB, mode, flag, status, codes, err), err);
        requireStatus(status);
    }

    void getDisplayData() {
        App::_TavDisplayData data;
        int status = -7;
        TAV::ErrCode err;
        requireResult(access_.getDisplayData(data, status, err), err);
        requireStatus(status);
    }

    void getPingResult() {
        App::_TavPingResult data;
        int status = -7;
        TAV::ErrCode err;
        requireResult(access_.getPingResult(data, status, err), err);
        requireStatus(status);
    }

    void getCurrentDomain(int variant) {
        App::_TavCurrentDomain domains[2];
        bool flag = false;
        int status = -7;
        TAV::ErrCode codes[2], err;
        requireResult(access_.getCurrentDomain(flag, domains, status,
                                               variant == 7 ? nullptr : codes, err),
                      err);
        requireStatus(status);
    }

    void setDomain(int variant) {
        App::_TavDomain domain;
        memset(&domain, 0x11, sizeof domain);
        bool flag = false;
        int status = -7;
        TAV::ErrCode codes[2], err;
        requireResult(access_.setDomain(domain, flag, variant == 7 ? nullptr : codes,
                                        status, err),
                      err);
        requireStatus(status);
    }

    void requestOperation() {
        App::_TavOperation operation;
        memset(&operation, 0x22, sizeof operation);
        int status = -7;
        TAV::ErrCode err;
        requireResult(access_.requestOperation(operation, status, err), err);
        requireStatus(status);
    }

    void getAccounts(int variant) {
        int count = -7, status = -7;
        App::_TavAccount *accounts = nullptr;
        TAV::ErrCode err;
        const int selector = variant == 7 ? -1 : variant % 3;
        const int selectorValue = variant / 3;
        requireResult(access_.getAccounts(selector, "an-account-name-of-25-ch",
                                          selectorValue, count, &accounts, status, err),
                      err);
        requireStatus(status);
        if (accounts != nullptr) {
            require(count >= 0, "a negative account count");
        }
        takeBuffer(access_, reinterpret_cast<void **>(&accounts),
                   accounts ? size_t(count) * sizeof(App::_TavAccount) : 0);
    }

    void getAllGroups() {
        int count = -7, status = -7;
        App::_TavGroup *groups = nullptr;
        TAV::ErrCode err;
        requireResult(access_.getAllGroups(count, &groups, status, err), err);
        requireStatus(status);
        if (groups != nullptr) {
            require(count >= 0, "a negative group count");
        }
        takeBuffer(access_, reinterpret_cast<void **>(&groups),
                   groups ? size_t(count) * sizeof(App::_TavGroup) : 0);
    }

    void setAccount(int variant) {
        App::_TavAccount account;
        memset(&account, 0x44, sizeof account);
        bool flag = false;
        int status = -7;
        TAV::ErrCode codes[2], err;
        requireResult(access_.setAccount(variant, flag, account, codes, status, err), err);
        requireStatus(status);
    }

    void start(int (TavMsAccess::*call)(_GUID &, int &, TAV::ErrCode &)) {
        int status = -7;
        TAV::ErrCode err;
        requireResult((access_.*call)(transfer_, status, err), err);
        requireStatus(status);
    }

    void cancel(int (TavMsAccess::*call)(_GUID, int &, TAV::ErrCode &)) {
        int status = -7;
        TAV::ErrCode err;
        requireResult((access_.*call)(transfer_, status, err), err);
        requireStatus(status);
    }

    void nextBackup() {
        App::_TavDivideRequestStatus chunkStatus;
        memset(&chunkStatus, 0, sizeof chunkStatus);
        int word = 0, status = -7;
        void *chunk = nullptr;
        TAV::ErrCode err;
        requireResult(access_.nextBackupGuestOS(transfer_, chunkStatus, word, &chunk,
                                                status, err),
                      err);
        requireStatus(status);
        takeBuffer(access_, &chunk, chunk ? size_t(chunkStatus.size) : 0);
    }

    void nextLog(int variant) {
        App::_TavDivideRequestStatus chunkStatus;
        memset(&chunkStatus, 0, sizeof chunkStatus);
        bool flag = false;
        int word = 0, status = -7;
        void *chunk = nullptr;
        TAV::ErrCode codes[2], err;
        requireResult(access_.nextSaveServerLog(transfer_, flag, chunkStatus, word,
                                                variant == 7 ? nullptr : &chunk,
                                                codes, status, err),
                      err);
        requireStatus(status);
        takeBuffer(access_, &chunk, chunk ? size_t(chunkStatus.size) : 0);
    }

    void nextRestore(int variant) {
        App::_TavDivideRequestStatus chunkStatus;
        chunkStatus.size = (unsigned long long)variant * 100;
        chunkStatus.partNo = unsigned(variant);
        chunkStatus.lastPartNo = 3;
        int word = 0, status = -7;
        TAV::ErrCode err;
        requireResult(access_.nextRestoreGuestOS(transfer_, chunkStatus, word, 1, 2,
                                                 variant == 7 ? nullptr : chunk_,
                                                 status, err),
                      err);
        requireStatus(status);
    }

    void disconnect() {
        TAV::ErrCode err;
        requireResult(access_.disconnect(err), err);
    }

    void reconnect() {
        int side = -7, clientWord = -7, connectStatus = -7, tailWord = -7;
        TAV::ErrCode err;
        requireResult(access_.reconnect(side, clientWord, connectStatus, tailWord, err),
                      err);
    }

    TavMsAccess access_;
    unsigned char side_;
    int reqConnectType_;
    _GUID transfer_;
    unsigned char chunk_[700];
};

} // namespace

namespace tavfuzz {
size_t connectedInputs() { return inputsConnected; }
} // namespace tavfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const tavms::platform::Syscalls saved = tavms::platform::sys;
    const bool savedTrace = tavms::platform::traceEnabled;

    Reader in{data, size};
    const uint8_t mode = in.byte();
    size_t callCount = 0;
    const uint8_t *calls = in.take(in.byte() % (kMaxCalls + 1), callCount);
    size_t fragmentCount = 0;
    const uint8_t *fragments = in.take(in.byte(), fragmentCount);
    size_t streamSize = 0;
    const uint8_t *stream = in.take(size, streamSize);
    tavfuzz::installFakeNet(fragments, fragmentCount, stream, streamSize,
                            (mode & 4) != 0);
    {
        Conversation conversation(mode & 1, (mode & 2) ? 2 : 1);
        conversation.connect();
        for (size_t i = 0; i < callCount; ++i) {
            conversation.run(calls[i]);
        }
        conversation.finish();
    }
    tavfuzz::requireReleased();

    tavms::platform::sys = saved;
    tavms::platform::traceEnabled = savedTrace;
    return 0;
}
