// A whole session against the simulated server pair, and requests from
// several threads, through the import library. The pair's addresses come
// from TAVMTL_SIM_X and TAVMTL_SIM_Y (see with-simulator.sh).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <winsock2.h>
#include <windows.h>

#include "abi.h"

using namespace TAV::R01::App;

namespace abi {
namespace {

// The 64-bit words every restore part carries; the simulator logs them.
constexpr unsigned long long kFirstWord = 0x0123456789abcdefULL;
// The part number is added to this base, so each part's second word is different: part 3 carries
// 0xfedcba9876500003. The low five hex digits are zero, which leaves room for the number without a
// carry.
constexpr unsigned long long kSecondWordBase = 0xfedcba9876500000ULL;
// Bytes in each restore part but the last, 1 MiB. runSession insists on an image larger than two
// of these, so a restore takes at least three parts.
constexpr unsigned kRestorePiece = 1048576;

// A dotted address in host byte order, or 0.
unsigned long hostOrder(const char *text) {
    // getenv gives null for an unset variable, so null is handled here like text that does not
    // parse, and open reports both as a missing address.
    unsigned a, b, c, d;
    if (text == nullptr || sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) {
        return 0;
    }
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Builds a record holding text and zeros after it. Clearing every byte first lets whole records be
// compared with memcmp, and copying at most size - 1 characters keeps the last byte zero, so the
// text can be read back with strcmp however long it was.
template <typename Record> Record recordWith(const char *text) {
    Record r;
    memset(r.bytes, 0, sizeof r.bytes);
    strncpy(reinterpret_cast<char *>(r.bytes), text, sizeof r.bytes - 1);
    return r;
}

// One connected access object and what its calls share. The object lives inside memory, so it has
// to be destroyed before that block is freed. connectStatus and err are overwritten by call after
// call, so a check on them belongs directly behind the call it is about.
struct Connection {
    Guarded memory;
    TAV::MTL::TavMsAccess *access;
    in_addr sides[2];
    int connectStatus;
    TAV::ErrCode err;
};

// Constructs the object in guarded memory and connects it. Only a true result is to be paired with
// close; both callers return at once on false.
bool open(Connection &c) {
    c.sides[0].s_addr = hostOrder(getenv("TAVMTL_SIM_X"));
    c.sides[1].s_addr = hostOrder(getenv("TAVMTL_SIM_Y"));
    if (!EXPECT(c.sides[0].s_addr != 0 && c.sides[1].s_addr != 0)) {
        return false;
    }
    c.memory = guardedAlloc(sizeof(TAV::MTL::TavMsAccess));
    // Placement construction puts the object in a block of exactly the size this program sees for
    // the class. If the library wrote beyond that size, the guard check in close would be the one
    // to notice.
    c.access = new (c.memory.object(), InPlace()) TAV::MTL::TavMsAccess(clientId());
    TAVMTLTUNEPARAM deadlines = {10, 10, 30, 30};
    _TavAccountInfo account = recordWith<_TavAccountInfo>("abi-test");
    // The results start at -1, a value none of the checks below accept, so an output that connect
    // leaves unwritten shows up as a failure.
    int side = -1, clientWord = -1, tailWord = -1, pcStatus[2] = {-1, -1};
    int rc = c.access->connect(0, 0, c.sides, 1, deadlines, account, side, clientWord,
                               c.connectStatus, tailWord, pcStatus, c.err);
    EXPECT_CODE(c.err, kOk);
    if (!EXPECT(rc == 0)) {
        return false;
    }
    EXPECT(c.connectStatus == 3);
    // The simulator's default statuses choose the X side.
    EXPECT(side == 0);
    EXPECT(pcStatus[0] == 0x55 && pcStatus[1] == 0x23);
    EXPECT(clientWord == 1 && tailWord == 1);
    return true;
}

// Takes down what open built, in a fixed order: disconnect while the object is alive, then the
// destructor, then the guards, then the memory. Checking the guards after the destructor covers
// its writes too, and the check must come before the block is freed.
void close(Connection &c) {
    EXPECT(c.access->disconnect(c.err) == 0);
    EXPECT_CODE(c.err, kOk);
    c.access->~TavMsAccess();
    EXPECT(c.memory.guardsIntact());
    guardedFree(c.memory);
}

void configurationRoundTrip(Connection &c) {
    TAV::MTL::TavMsAccess &a = *c.access;
    TAV::ErrCode sideCodes[2];
    bool flag = false;
    _TavConfig written = recordWith<_TavConfig>("abi configuration");
    // The 7 is an arbitrary marker: getConfig has to hand the same number back in configWord,
    // which started at -1.
    EXPECT(a.setConfig(written, 7, 0, flag, c.connectStatus, sideCodes, c.err) == 0);
    EXPECT_CODE(c.err, kOk);
    _TavConfig read;
    int configWord = -1;
    EXPECT(a.getConfig(read, configWord, c.connectStatus, c.err) == 0);
    // Compares the whole record, the zeros behind the text included, so a transfer that is cut
    // short or leaves stray bytes at the end fails as well.
    EXPECT(memcmp(read.bytes, written.bytes, sizeof read.bytes) == 0);
    EXPECT(configWord == 7);

    _TavDisplayData display;
    EXPECT(a.getDisplayData(display, c.connectStatus, c.err) == 0);
    _TavPingResult ping;
    EXPECT(a.getPingResult(ping, c.connectStatus, c.err) == 0);
    _TavOperation operation = recordWith<_TavOperation>("restart guest 3");
    EXPECT(a.requestOperation(operation, c.connectStatus, c.err) == 0);

    _TavDomain domain = recordWith<_TavDomain>("abi.example");
    EXPECT(a.setDomain(domain, flag, sideCodes, c.connectStatus, c.err) == 0);
    _TavCurrentDomain current[2];
    EXPECT(a.getCurrentDomain(flag, current, c.connectStatus, sideCodes, c.err) == 0);
    EXPECT(flag);
    // One setDomain call must have reached both servers, so the entry of each side is compared
    // with the name that was set.
    EXPECT(strcmp(reinterpret_cast<char *>(current[0].bytes), "abi.example") == 0);
    EXPECT(strcmp(reinterpret_cast<char *>(current[1].bytes), "abi.example") == 0);
    EXPECT_CODE(sideCodes[0], kOk);
    EXPECT_CODE(sideCodes[1], kOk);
}

void accountsAndGroups(Connection &c) {
    TAV::MTL::TavMsAccess &a = *c.access;
    TAV::ErrCode sideCodes[2];
    bool flag = false;
    _TavAccount account = recordWith<_TavAccount>("abi-user");
    EXPECT(a.setAccount(1, flag, account, sideCodes, c.connectStatus, c.err) == 0);
    EXPECT(flag);
    int count = -1;
    _TavAccount *accounts = nullptr;
    EXPECT(a.getAccounts(1, "abi-user", 1, count, &accounts, c.connectStatus, c.err) == 0);
    EXPECT(count == 1 && accounts != nullptr);
    // The condition is tested again because a failed EXPECT does not leave the function, and
    // accounts[0] may be read only if there is an entry.
    if (count == 1 && accounts != nullptr) {
        EXPECT(strcmp(reinterpret_cast<char *>(accounts[0].bytes), "abi-user") == 0);
    }
    // freeData takes the address of a void pointer, which the address of a typed pointer is not,
    // hence the copy. It is therefore buffer that becomes null, while accounts keeps its old value
    // and must not be used afterwards.
    void *buffer = accounts;
    EXPECT(a.freeData(&buffer, c.err) == 0);
    EXPECT(buffer == nullptr);

    _TavGroup *groups = nullptr;
    EXPECT(a.getAllGroups(count, &groups, c.connectStatus, c.err) == 0);
    EXPECT(count == 3 && groups != nullptr);
    if (count == 3 && groups != nullptr) {
        EXPECT(strcmp(reinterpret_cast<char *>(groups[0].bytes), "administrators") == 0);
    }
    buffer = groups;
    EXPECT(a.freeData(&buffer, c.err) == 0);
}

// Downloads the whole guest image; the caller frees the result.
unsigned char *backup(Connection &c, size_t &size) {
    TAV::MTL::TavMsAccess &a = *c.access;
    _GUID id;
    size = 0;
    if (!EXPECT(a.startBackupGuestOS(id, c.connectStatus, c.err) == 0)) {
        return nullptr;
    }
    unsigned char *image = nullptr;
    // Parts count from 1. The loop normally ends at the last part; the bound of 100 keeps it
    // finite if the server never announces one.
    for (int part = 1; part < 100; ++part) {
        _TavDivideRequestStatus status = {};
        int word = -1;
        void *chunk = nullptr;
        if (!EXPECT(a.nextBackupGuestOS(id, status, word, &chunk, c.connectStatus, c.err) == 0)) {
            break;
        }
        EXPECT(status.partNo == unsigned(part));
        // The extra byte keeps the requested size above zero even when the first part is empty,
        // since realloc with a size of zero need not return a block.
        unsigned char *grown = static_cast<unsigned char *>(realloc(image, size + status.size + 1));
        if (grown != nullptr && chunk != nullptr) {
            image = grown;
            memcpy(image + size, chunk, size_t(status.size));
            size += size_t(status.size);
        }
        EXPECT(a.freeData(&chunk, c.err) == 0);
        if (status.partNo >= status.lastPartNo) {
            EXPECT(word == 1);
            break;
        }
    }
    // A cancelled download is gone.
    EXPECT(a.startBackupGuestOS(id, c.connectStatus, c.err) == 0);
    EXPECT(a.cancelBackupGuestOS(id, c.connectStatus, c.err) == 0);
    return image;
}

void restore(Connection &c, const unsigned char *image, size_t size) {
    TAV::MTL::TavMsAccess &a = *c.access;
    _GUID id;
    if (!EXPECT(a.startRestoreGuestOS(id, c.connectStatus, c.err) == 0)) {
        return;
    }
    // Rounds up, so a remainder gets a part of its own: 2621440 bytes (2.5 MiB) give 3 parts, and
    // exactly 3 MiB give 3 as well. An empty image gives 0 parts and the loop is skipped.
    const unsigned parts = unsigned((size + kRestorePiece - 1) / kRestorePiece);
    for (unsigned part = 1; part <= parts; ++part) {
        size_t at = size_t(part - 1) * kRestorePiece;
        // The last part carries only what is left: with 2621440 bytes, part 3 starts at 2097152
        // and is 524288 bytes long.
        size_t piece = size - at < kRestorePiece ? size - at : kRestorePiece;
        _TavDivideRequestStatus status = {piece, part, parts};
        int word = -1;
        EXPECT(a.nextRestoreGuestOS(id, status, word, kFirstWord, kSecondWordBase + part,
                                    image + at, c.connectStatus, c.err) == 0);
        EXPECT_CODE(c.err, kOk);
        // The word returned is the running total of bytes, not the size of this part: after part 3
        // of the example it is 2097152 + 524288 = 2621440.
        EXPECT(size_t(word) == at + piece);
    }
    // This second transfer exists only to be cancelled. It comes after the complete one, whose
    // restored file is compared later.
    EXPECT(a.startRestoreGuestOS(id, c.connectStatus, c.err) == 0);
    EXPECT(a.cancelRestoreGuestOS(id, c.connectStatus, c.err) == 0);
}

// The server log, which shows the words each restore part carried.
void serverLogShowsRestoreWords(Connection &c, unsigned parts) {
    TAV::MTL::TavMsAccess &a = *c.access;
    TAV::ErrCode sideCodes[2];
    bool flag = false;
    _GUID id;
    if (!EXPECT(a.startSaveServerLog(id, c.connectStatus, c.err) == 0)) {
        return;
    }
    // Starts as an empty string, so the search below has terminated text to work on even if the
    // first request fails.
    char *log = static_cast<char *>(calloc(1, 1));
    size_t size = 0;
    for (int part = 1; part < 100 && log != nullptr; ++part) {
        _TavDivideRequestStatus status = {};
        int word = -1;
        void *chunk = nullptr;
        if (!EXPECT(a.nextSaveServerLog(id, flag, status, word, &chunk, sideCodes,
                                        c.connectStatus, c.err) == 0)) {
            break;
        }
        // One byte more than the data, for the terminator written after the copy.
        char *grown = static_cast<char *>(realloc(log, size + size_t(status.size) + 1));
        if (grown != nullptr && chunk != nullptr) {
            log = grown;
            memcpy(log + size, chunk, size_t(status.size));
            size += size_t(status.size);
            log[size] = '\0';
        }
        a.freeData(&chunk, c.err);
        if (status.partNo >= status.lastPartNo) {
            EXPECT(flag);
            break;
        }
    }
    // The search waits until the parts are joined, because a log line may be split between two of
    // them. Part 1 is looked for as "words 0123456789abcdef fedcba9876500001", and each missing
    // part is reported under its own words.
    for (unsigned part = 1; part <= parts && log != nullptr; ++part) {
        char words[64];
        snprintf(words, sizeof words, "words %016llx %016llx", kFirstWord,
                 kSecondWordBase + part);
        if (strstr(log, words) == nullptr) {
            failed(__FILE__, __LINE__, words);
        }
    }
    free(log);
    EXPECT(a.startSaveServerLog(id, c.connectStatus, c.err) == 0);
    EXPECT(a.cancelSaveServerLog(id, c.connectStatus, c.err) == 0);
}

void reconnectAndRefuseSecondConnect(Connection &c) {
    TAV::MTL::TavMsAccess &a = *c.access;
    int side = -1, clientWord = -1, tailWord = -1;
    EXPECT(a.reconnect(side, clientWord, c.connectStatus, tailWord, c.err) == 0);
    EXPECT_CODE(c.err, kOk);
    EXPECT(c.connectStatus == 3 && side == 0);
    TAVMTLTUNEPARAM deadlines = {10, 10, 30, 30};
    _TavAccountInfo account = recordWith<_TavAccountInfo>("abi-test");
    int pcStatus[2];
    // The object is still connected after reconnect, so another connect has to be refused. The
    // refusal must leave the connection usable, because close still expects disconnect to succeed.
    EXPECT(a.connect(0, 0, c.sides, 1, deadlines, account, side, clientWord,
                     c.connectStatus, tailWord, pcStatus, c.err) == -1);
    EXPECT_CODE(c.err, code(2));
}

// A single Worker serves all the threads, so they share one access object and one failure counter.
struct Worker {
    TAV::MTL::TavMsAccess *access;
    volatile LONG *failures;
};

// Makes 25 rounds of two requests; with four threads, up to 200 requests compete for one
// connection. The output records are local to the thread, so only the access object and the
// counter are shared.
DWORD WINAPI requestsOfOneThread(void *argument) {
    Worker *w = static_cast<Worker *>(argument);
    for (int i = 0; i < 25; ++i) {
        _TavConfig config;
        _TavDisplayData display;
        int word = 0, status = 0;
        TAV::ErrCode err;
        // If getConfig fails, getDisplayData is not called, so a round adds at most one failure.
        // The status tested is the one from the second request.
        if (w->access->getConfig(config, word, status, err) != 0 ||
            w->access->getDisplayData(display, status, err) != 0 || status != 3) {
            InterlockedIncrement(w->failures);
        }
    }
    return 0;
}

} // namespace

// The steps build on each other: backup supplies the image that restore sends back, and the server
// log can show the restore words only after that. Reconnecting comes last, before close.
void runSession() {
    Connection c;
    if (!open(c)) {
        return;
    }
    configurationRoundTrip(c);
    accountsAndGroups(c);
    size_t size = 0;
    unsigned char *image = backup(c, size);
    // with-simulator.sh gives the image a few MiB and compares the restored
    // file with it.
    EXPECT(size > 2 * kRestorePiece);
    if (image != nullptr) {
        restore(c, image, size);
        // Must be the same rounding as in restore, or the log would be searched for the wrong
        // number of parts.
        serverLogShowsRestoreWords(c, unsigned((size + kRestorePiece - 1) / kRestorePiece));
    }
    free(image);
    reconnectAndRefuseSecondConnect(c);
    close(c);
}

void runThreads() {
    Connection c;
    if (!open(c)) {
        return;
    }
    enum { kThreads = 4 };
    volatile LONG failures = 0;
    Worker worker = {c.access, &failures};
    HANDLE threads[kThreads];
    for (HANDLE &t : threads) {
        t = CreateThread(nullptr, 0, requestsOfOneThread, &worker, 0, nullptr);
        EXPECT(t != nullptr);
    }
    // All threads must have ended before the counter is read and the object closed, and also
    // because worker and failures live on this function's stack. A thread that could not be
    // created has a null handle and is skipped.
    for (HANDLE t : threads) {
        if (t != nullptr) {
            WaitForSingleObject(t, INFINITE);
            CloseHandle(t);
        }
    }
    EXPECT(failures == 0);
    close(c);
}

} // namespace abi
