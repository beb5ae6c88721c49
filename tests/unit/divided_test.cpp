// Divided transfers against the scripted peer: the transfer id, download
// chunks and their limit, upload chunks and their header, cancels, whole
// transfers end to end, and the divided deadlines.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "seam.h"
#include "session.h"

using namespace tavtest;
using TAV::ErrCode;
namespace App = TAV::R01::App;
namespace p = tavms::platform;

namespace {

constexpr unsigned long long kUntouched = 0x1234567812345678ULL;
constexpr uint64_t kLimit = 1048576;

Bytes statusBytes(uint64_t size, uint32_t partNo, uint32_t lastPartNo) {
    Bytes b(16, 0);
    putLE64(b, 0, size);
    putLE32(b, 8, partNo);
    putLE32(b, 12, lastPartNo);
    return b;
}

// The 24-byte response of a backup chunk, with `chunk` following it.
Bytes backupChunk(uint64_t size, uint32_t partNo, uint32_t lastPartNo,
                  uint32_t word, const Bytes &chunk = Bytes(),
                  uint64_t errorCode = 0) {
    Bytes body = statusBytes(size, partNo, lastPartNo);
    body.resize(24, 0x5A);
    putLE32(body, 16, word);
    Bytes b = response(206, body, errorCode);
    b.insert(b.end(), chunk.begin(), chunk.end());
    return b;
}

// The 48-byte response of a log chunk, with `chunk` following it.
Bytes logChunk(uint64_t size, uint8_t flag, uint64_t codeX, uint64_t codeY,
               uint32_t word, const Bytes &chunk = Bytes()) {
    Bytes body = statusBytes(size, 4, 9);
    body.resize(48, 0x5A);
    body[16] = flag;
    putLE64(body, 24, codeX);
    putLE64(body, 32, codeY);
    putLE32(body, 40, word);
    Bytes b = response(204, body);
    b.insert(b.end(), chunk.begin(), chunk.end());
    return b;
}

Bytes restoreAnswer(uint32_t word) {
    Bytes body(4, 0);
    putLE32(body, 0, word);
    return response(205, body);
}

RequestId idOf(const _GUID &g) {
    RequestId id;
    memcpy(id.data(), &g, 16);
    return id;
}

std::string sizeMessage(uint64_t size) {
    return "TAV_MAX_RECIVE_SIZE(1048576 Byte) < tavDivideRequestStatus.size(" +
           std::to_string(size) + " Byte)";
}

// The readiness waits asked for since the counting seam was installed: each
// of `seconds`, and whether one was a wait to receive.
void expectWaits(unsigned seconds, bool receiving) {
    bool received = false;
    for (const AskedWait &w : countingSeam::books().waits()) {
        EXPECT_EQ(w.seconds, seconds) << (w.forWrite ? "to send" : "to receive");
        received = received || !w.forWrite;
    }
    EXPECT_EQ(received, receiving);
}

class Divided : public SessionTest {
protected:
    // A normal request after a divided call: it succeeds only when the
    // stream is where it should be.
    void expectStreamAligned() {
        App::_TavDisplayData display;
        ErrCode e;
        EXPECT_EQ(access->getDisplayData(display, connectStatus, e), 0)
            << std::hex << e.code;
        EXPECT_EQ(Bytes(display.bytes, display.bytes + 1376), pattern(1376, 77));
    }
    static Script &displayAnswer(Script &s) { return s.answer(11, pattern(1376, 77)); }

    _GUID transfer = testGuid();
    App::_TavDivideRequestStatus status{kUntouched, 7, 7};
    int word = -7;
    int sentinel = 0;
    void *chunk = &sentinel;
};

} // namespace

// The id of a start request names the transfer; the next and the cancel
// requests carry it again, with the cancel flag only on the cancel.
TEST_F(Divided, TransferIdRoundTrip) {
    struct Kind {
        const char *name;
        uint8_t start, chunkCommand;
        Bytes nextAnswer, cancelAnswer;
        uint32_t nextDataSize;
        std::function<int(_GUID &)> startCall, nextCall, cancelCall;
    };
    static const uint8_t bytes8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Kind kinds[] = {
        {"backup", 203, 206, backupChunk(0, 1, 1, 0), response(206, Bytes(24)), 0,
         [this](_GUID &g) { return access->startBackupGuestOS(g, connectStatus, err); },
         [this](_GUID &g) {
             return access->nextBackupGuestOS(g, status, word, &chunk, connectStatus, err);
         },
         [this](_GUID &g) { return access->cancelBackupGuestOS(g, connectStatus, err); }},
        {"restore", 202, 205, restoreAnswer(1), restoreAnswer(0), 48,
         [this](_GUID &g) { return access->startRestoreGuestOS(g, connectStatus, err); },
         [this](_GUID &g) {
             App::_TavDivideRequestStatus s{0, 2, 2};
             return access->nextRestoreGuestOS(g, s, word, 0, 0, bytes8, connectStatus, err);
         },
         [this](_GUID &g) { return access->cancelRestoreGuestOS(g, connectStatus, err); }},
        {"log", 201, 204, logChunk(0, 0, 0, 0, 0), response(204, Bytes(48)), 0,
         [this](_GUID &g) { return access->startSaveServerLog(g, connectStatus, err); },
         [this](_GUID &g) {
             bool flag;
             ErrCode codes[2];
             return access->nextSaveServerLog(g, flag, status, word, &chunk, codes,
                                                connectStatus, err);
         },
         [this](_GUID &g) { return access->cancelSaveServerLog(g, connectStatus, err); }},
    };
    for (Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        restart();
        Script s;
        s.answer(k.start, Bytes()).readMessage().send(k.nextAnswer)
            .readMessage().send(k.cancelAnswer);
        connectX(s);
        _GUID id;
        memset(&id, 0, sizeof id);
        ASSERT_EQ(k.startCall(id), 0) << std::hex << err.code;
        ASSERT_EQ(k.nextCall(id), 0) << std::hex << err.code;
        ASSERT_EQ(k.cancelCall(id), 0) << std::hex << err.code;

        std::vector<Message> reqs = requestsAtEnd();
        ASSERT_EQ(reqs.size(), 3u);
        EXPECT_EQ(reqs[0].commandType(), k.start);
        EXPECT_EQ(idOf(id), reqs[0].requestId());
        EXPECT_NE(idOf(id), RequestId{});
        const uint8_t commands[] = {k.start, k.chunkCommand, k.chunkCommand};
        const uint8_t cancelFlags[] = {0, 0, 1};
        const uint32_t dataSizes[] = {0, k.nextDataSize, 0};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(reqs[i].commandType(), commands[i]);
            EXPECT_EQ(reqs[i].requestId(), idOf(id));
            EXPECT_EQ(reqs[i].cancelFlag(), cancelFlags[i]);
            EXPECT_EQ(reqs[i].lastFlag(), 1);
            EXPECT_EQ(reqs[i].dataSize(), dataSizes[i]);
        }
    }
}

// Two start requests open two transfers under two ids.
TEST_F(Divided, EachStartOpensANewTransfer) {
    Script s;
    s.answer(203, Bytes()).answer(203, Bytes());
    connectX(s);
    _GUID first, second;
    ASSERT_EQ(access->startBackupGuestOS(first, connectStatus, err), 0);
    ASSERT_EQ(access->startBackupGuestOS(second, connectStatus, err), 0);
    EXPECT_NE(idOf(first), idOf(second));
}

// A start the server refuses still names its transfer; one whose exchange
// failed does not write the id.
TEST_F(Divided, StartRefusedOrFailed) {
    Script s;
    s.answer(203, Bytes(), 2).readMessage().close();
    connectX(s);
    _GUID id;
    memset(&id, 0, sizeof id);
    EXPECT_EQ(access->startBackupGuestOS(id, connectStatus, err), -1);
    EXPECT_EQ(err.code, own(15));
    EXPECT_EQ(idOf(id), requests().at(0).requestId());
    _GUID untouched = testGuid();
    EXPECT_EQ(access->startBackupGuestOS(untouched, connectStatus, err), -1);
    EXPECT_EQ(err.code, own(16));
    EXPECT_EQ(idOf(untouched), idOf(testGuid()));
}

// Download chunk sizes around the 1 MiB limit. Refused sizes fail before
// anything more is read, so the next request finds its own response.
TEST_F(Divided, DownloadChunkSizes) {
    struct Case {
        uint64_t size;
        bool accepted;
    } cases[] = {{0, true}, {kLimit, true}, {kLimit + 1, false}, {1ULL << 32, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        restart();
        status = {kUntouched, 7, 7};
        word = -7;
        chunk = &sentinel;
        const Bytes data = c.accepted ? pattern(size_t(c.size), 5) : Bytes();
        Script s;
        s.readMessage().send(backupChunk(c.size, 3, 8, 0xCAFE, data), 65536);
        displayAnswer(s);
        connectX(s);
        ReportCapture capture;
        const int rc = access->nextBackupGuestOS(transfer, status, word, &chunk,
                                                 connectStatus, err);
        EXPECT_EQ(status.size, c.size);
        EXPECT_EQ(status.partNo, 3u);
        EXPECT_EQ(status.lastPartNo, 8u);
        EXPECT_EQ(word, 0xCAFE);
        if (!c.accepted) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err.code, own(10));
            EXPECT_TRUE(capture.has(1, "nextBackupGuestOS", sizeMessage(c.size)));
            EXPECT_EQ(chunk, &sentinel);
        } else if (c.size == 0) {
            EXPECT_EQ(rc, 0) << std::hex << err.code;
            EXPECT_EQ(chunk, &sentinel);
        } else {
            ASSERT_EQ(rc, 0) << std::hex << err.code;
            ASSERT_NE(chunk, &sentinel);
            EXPECT_EQ(0, memcmp(chunk, data.data(), data.size()));
            EXPECT_EQ(access->freeData(&chunk, err), 0);
            EXPECT_EQ(chunk, nullptr);
        }
        expectStreamAligned();
    }
}

// A server error and an oversized chunk: the size is reported, the code
// stays the server's (code 2 is 15).
TEST_F(Divided, ServerErrorWithOversizedChunk) {
    Script s;
    s.readMessage().send(backupChunk(kLimit + 1, 1, 1, 0, Bytes(), 2));
    connectX(s);
    ReportCapture capture;
    EXPECT_EQ(access->nextBackupGuestOS(transfer, status, word, &chunk, connectStatus, err), -1);
    EXPECT_EQ(err.code, own(15));
    EXPECT_TRUE(capture.has(1, "nextBackupGuestOS", sizeMessage(kLimit + 1)));
    EXPECT_EQ(chunk, &sentinel);
}

// A server error with a chunk that fits: everything is delivered, and the
// buffer is the caller's.
TEST_F(Divided, ServerErrorStillDeliversTheChunk) {
    const Bytes data = pattern(300, 8);
    Script s;
    s.readMessage().send(backupChunk(300, 1, 1, 5, data, 2));
    displayAnswer(s);
    connectX(s);
    EXPECT_EQ(access->nextBackupGuestOS(transfer, status, word, &chunk, connectStatus, err), -1);
    EXPECT_EQ(err.code, own(15));
    ASSERT_NE(chunk, &sentinel);
    EXPECT_EQ(0, memcmp(chunk, data.data(), data.size()));
    EXPECT_EQ(access->freeData(&chunk, err), 0);
    expectStreamAligned();
}

// The log chunk's outputs come from their own offsets; over the limit it is
// refused like a backup chunk.
TEST_F(Divided, LogChunkOutputs) {
    const Bytes data = pattern(100, 9);
    Script s;
    s.readMessage().send(logChunk(100, 1, 0, 0x1E, 0xBEEF, data));
    s.readMessage().send(logChunk(kLimit + 1, 0, 0, 0, 1));
    displayAnswer(s);
    connectX(s);
    bool flag = false;
    ErrCode codes[2];
    codes[0].code = codes[1].code = kUntouched;
    ASSERT_EQ(access->nextSaveServerLog(transfer, flag, status, word, &chunk, codes,
                                        connectStatus, err),
              0)
        << std::hex << err.code;
    EXPECT_TRUE(flag);
    EXPECT_EQ(status.size, 100u);
    EXPECT_EQ(status.partNo, 4u);
    EXPECT_EQ(status.lastPartNo, 9u);
    EXPECT_EQ(word, 0xBEEF);
    EXPECT_EQ(codes[0].code, kOk);
    EXPECT_EQ(codes[1].code, own(21));
    ASSERT_NE(chunk, &sentinel);
    EXPECT_EQ(0, memcmp(chunk, data.data(), data.size()));
    EXPECT_EQ(access->freeData(&chunk, err), 0);

    chunk = &sentinel;
    EXPECT_EQ(access->nextSaveServerLog(transfer, flag, status, word, &chunk, codes,
                                        connectStatus, err),
              -1);
    EXPECT_EQ(err.code, own(10));
    EXPECT_EQ(chunk, &sentinel);
    expectStreamAligned();
}

// A download chunk goes straight into the block handed to the caller: the
// chunk is the only heap block a chunk costs.
TEST_F(Divided, DownloadChunkCostsOneHeapBlockTheChunkItself) {
    const Bytes data = pattern(300 * 1024, 6);
    Script s;
    s.readMessage().send(backupChunk(data.size(), 1, 2, 0, data));
    s.readMessage().send(logChunk(data.size(), 0, 0, 0, 0, data));
    connectX(s);
    static std::atomic<int> blocks;
    SeamScope seam;
    p::sys.memAlloc = [](size_t size) {
        ++blocks;
        return p::kSystem.memAlloc(size);
    };
    const std::function<int()> calls[] = {
        [&] {
            return access->nextBackupGuestOS(transfer, status, word, &chunk,
                                             connectStatus, err);
        },
        [&] {
            bool flag = false;
            ErrCode codes[2];
            return access->nextSaveServerLog(transfer, flag, status, word, &chunk,
                                             codes, connectStatus, err);
        },
    };
    for (const auto &call : calls) {
        blocks = 0;
        chunk = &sentinel;
        ASSERT_EQ(call(), 0) << std::hex << err.code;
        EXPECT_EQ(blocks.load(), 1);
        ASSERT_NE(chunk, &sentinel);
        EXPECT_EQ(0, memcmp(chunk, data.data(), data.size()));
        EXPECT_EQ(access->freeData(&chunk, err), 0);
    }
}

// A chunk that breaks off halfway fails with the code of the break, reported
// as before, and is still handed over for the caller to free (its contents
// are then undefined); under ASan a block kept or freed twice shows.
TEST_F(Divided, DownloadChunkBrokenOffHalfwayIsStillTheCallersToFree) {
    const Bytes data = pattern(200000, 4);
    const Bytes half(data.begin(), data.begin() + 100000);
    struct Case {
        const char *what;
        bool log;
        bool stall;  // else the peer closes
        unsigned long long code;
    } cases[] = {
        {"backup, closed", false, false, own(16)},
        {"backup, stalled", false, true, own(3)},
        {"log, closed", true, false, own(16)},
        {"log, stalled", true, true, own(3)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        Script s;
        s.readMessage().send(c.log ? logChunk(data.size(), 0, 0, 0, 0, half)
                                   : backupChunk(data.size(), 1, 2, 0, half));
        if (c.stall) {
            s.stall();
        } else {
            s.close();
        }
        connectX(s, TAV::R01::App::TAVMTLTUNEPARAM{30, 30, 1, 1});
        ReportCapture capture;
        chunk = &sentinel;
        bool flag = false;
        ErrCode codes[2];
        const int rc = c.log ? access->nextSaveServerLog(transfer, flag, status, word,
                                                         &chunk, codes, connectStatus,
                                                         err)
                             : access->nextBackupGuestOS(transfer, status, word, &chunk,
                                                         connectStatus, err);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err.code, c.code) << std::hex << err.code;
        EXPECT_EQ(status.size, data.size());
        EXPECT_TRUE(capture.has(1, c.log ? "nextSaveServerLog" : "nextBackupGuestOS",
                                "_TavMs_rcv()"));
        EXPECT_TRUE(capture.has(1, "_TavMs_rcv",
                                c.stall ? "select() timeout. tv.tv_sec=1, tv.tv_usec=0"
                                        : ""));
        ASSERT_NE(chunk, &sentinel);
        ASSERT_NE(chunk, nullptr);
        EXPECT_EQ(access->freeData(&chunk, err), 0);
    }
}

// A log chunk whose exchange fails leaves both side codes at success.
TEST_F(Divided, LogChunkExchangeFailed) {
    Script s;
    s.readMessage().close();
    connectX(s);
    bool flag = false;
    ErrCode codes[2];
    codes[0].code = codes[1].code = kUntouched;
    EXPECT_EQ(access->nextSaveServerLog(transfer, flag, status, word, &chunk, codes,
                                        connectStatus, err),
              -1);
    EXPECT_EQ(err.code, own(16));
    EXPECT_EQ(codes[0].code, kOk);
    EXPECT_EQ(codes[1].code, kOk);
    EXPECT_EQ(word, -7);
}

// Null chunk pointers are refused with code 1 before anything is sent, the
// upload's even when there is nothing to send.
TEST_F(Divided, NullChunkPointers) {
    Script s;
    connectX(s);
    bool flag = false;
    ErrCode codes[2];
    for (uint64_t size : {uint64_t(0), uint64_t(16)}) {
        SCOPED_TRACE(size);
        App::_TavDivideRequestStatus up{size, 1, 1};
        EXPECT_EQ(access->nextRestoreGuestOS(transfer, up, word, 0, 0, nullptr,
                                             connectStatus, err),
                  -1);
        EXPECT_EQ(err.code, own(1));
    }
    EXPECT_EQ(access->nextBackupGuestOS(transfer, status, word, nullptr, connectStatus, err), -1);
    EXPECT_EQ(err.code, own(1));
    EXPECT_EQ(access->nextSaveServerLog(transfer, flag, status, word, nullptr, codes,
                                        connectStatus, err),
              -1);
    EXPECT_EQ(err.code, own(1));
    EXPECT_EQ(access->nextSaveServerLog(transfer, flag, status, word, &chunk, nullptr,
                                        connectStatus, err),
              -1);
    EXPECT_EQ(err.code, own(1));
    EXPECT_EQ(word, -7);
    EXPECT_TRUE(requestsAtEnd().empty());
}

// The upload header and body: lastFlag from the part numbers, addDataSize
// the size, and exactly that many bytes of chunk.
TEST_F(Divided, UploadChunkRequest) {
    struct Case {
        uint32_t partNo, lastPartNo;
        uint64_t size;
        uint8_t lastFlag;
        uint32_t sent;
    } cases[] = {
        {3, 5, 16, 0, 16},
        {5, 5, 16, 1, 16},
        {2, 4, 0, 0, 0},
    };
    const Bytes data = pattern(16, 12);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.partNo << "/" << c.lastPartNo << " " << c.size);
        restart();
        Script s;
        s.readMessage().send(restoreAnswer(0x1234));
        connectX(s);
        App::_TavDivideRequestStatus up{c.size, c.partNo, c.lastPartNo};
        word = -7;
        ASSERT_EQ(access->nextRestoreGuestOS(transfer, up, word, 0x1122334455667788ULL,
                                             0x99AABBCCDDEEFF00ULL, data.data(),
                                             connectStatus, err),
                  0)
            << std::hex << err.code;
        EXPECT_EQ(word, 0x1234);
        std::vector<Message> reqs = requestsAtEnd();
        ASSERT_EQ(reqs.size(), 1u);
        const Message &m = reqs[0];
        EXPECT_EQ(m.commandType(), 205);
        EXPECT_EQ(m.cancelFlag(), 0);
        EXPECT_EQ(m.lastFlag(), c.lastFlag);
        EXPECT_EQ(m.dataSize(), 48u);
        EXPECT_EQ(m.addDataSize(), c.sent);
        EXPECT_EQ(m.requestId(), idOf(transfer));
        const RequestId id = idOf(transfer);
        Bytes body(id.begin(), id.end());
        Bytes st = statusBytes(c.size, c.partNo, c.lastPartNo);
        body.insert(body.end(), st.begin(), st.end());
        body.resize(48);
        putLE64(body, 32, 0x1122334455667788ULL);
        putLE64(body, 40, 0x99AABBCCDDEEFF00ULL);
        EXPECT_EQ(m.body, body);
        EXPECT_EQ(m.raw, Bytes(data.begin(), data.begin() + c.sent));
        // Nothing beyond the announced chunk reached the peer.
        EXPECT_EQ(peerX->received(0).size(), 64u + 572u + 64u + 48u + c.sent);
    }
}

// An upload chunk that cannot go out whole (2 GiB or more, whatever the high
// word holds) is refused with code 1 and a report before anything is sent,
// so the connection stays usable: the next request succeeds.
TEST_F(Divided, UploadChunkOf2GiBOrMoreIsRefusedBeforeAnythingIsSent) {
    const uint64_t sizes[] = {0x80000000ULL, 0xFFFFFFFFULL, 1ULL << 32, (1ULL << 32) + 8};
    ReportCapture capture;
    Script s;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        displayAnswer(s);
    }
    connectX(s);
    const uint8_t data[16] = {};
    for (uint64_t size : sizes) {
        SCOPED_TRACE(size);
        capture.clear();
        App::_TavDivideRequestStatus up{size, 1, 1};
        word = -7;
        EXPECT_EQ(access->nextRestoreGuestOS(transfer, up, word, 0, 0, data, connectStatus, err),
                  -1);
        EXPECT_EQ(err.code, own(1));
        EXPECT_EQ(word, -7);
        EXPECT_EQ(capture.linesOf("nextRestoreGuestOS").size(), 1u);
        expectStreamAligned();
    }
    for (const Message &m : requestsAtEnd()) {
        EXPECT_EQ(m.commandType(), 11);
    }
}

// A refused upload: the word is still stored, the call fails with the
// server's code.
TEST_F(Divided, UploadRefusedByServer) {
    Bytes body(4, 0);
    putLE32(body, 0, 77);
    Script s;
    s.readMessage().send(response(205, body, 2));
    connectX(s);
    App::_TavDivideRequestStatus up{4, 1, 1};
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(access->nextRestoreGuestOS(transfer, up, word, 0, 0, data, connectStatus, err), -1);
    EXPECT_EQ(err.code, own(15));
    EXPECT_EQ(word, 77);
}

// A restore cancel needs lastFlag 1 in the response header.
TEST_F(Divided, CancelRestoreNeedsLastFlag) {
    for (uint8_t lastFlag : {uint8_t(1), uint8_t(0)}) {
        SCOPED_TRACE(int(lastFlag));
        restart();
        ResponseHeader h;
        h.commandType = 205;
        h.dataSize = 4;
        h.lastFlag = lastFlag;
        Bytes answer = header(h);
        answer.resize(68, 0);
        Script s;
        s.readMessage().send(answer);
        displayAnswer(s);
        connectX(s);
        const int rc = access->cancelRestoreGuestOS(transfer, connectStatus, err);
        EXPECT_EQ(rc, lastFlag ? 0 : -1);
        EXPECT_EQ(err.code, lastFlag ? kOk : own(10));
        expectStreamAligned();
    }
}

// Cancel responses must carry the body size of their kind.
TEST_F(Divided, CancelResponseOfTheWrongSize) {
    struct Case {
        const char *name;
        uint8_t command;
        size_t size;
        std::function<int()> call;
    } cases[] = {
        {"backup", 206, 0, [this]() { return access->cancelBackupGuestOS(transfer, connectStatus, err); }},
        {"restore", 205, 24, [this]() { return access->cancelRestoreGuestOS(transfer, connectStatus, err); }},
        {"log", 204, 24, [this]() { return access->cancelSaveServerLog(transfer, connectStatus, err); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        Script s;
        s.answer(c.command, Bytes(c.size));
        connectX(s);
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(err.code, own(10));
    }
}

// A backup of several chunks and a restore of the same data, checked
// against what the peer sent and received; a normal request follows.
TEST_F(Divided, WholeTransfersEndToEnd) {
    const size_t sizes[] = {1000, 65539, 7};
    const Bytes image = pattern(1000 + 65539 + 7, 42);
    Script s;
    s.answer(203, Bytes());
    size_t at = 0;
    for (uint32_t part = 1; part <= 3; ++part) {
        const size_t n = sizes[part - 1];
        Bytes piece(image.begin() + at, image.begin() + at + n);
        s.readMessage().send(backupChunk(n, part, 3, part == 3 ? 1 : 0, piece), 4096);
        at += n;
    }
    s.answer(202, Bytes());
    for (int part = 1; part <= 2; ++part) {
        s.readMessage().send(restoreAnswer(uint32_t(part)));
    }
    s.answer(12, pattern(1592, 6));
    connectX(s, TAV::R01::App::TAVMTLTUNEPARAM{2, 2, 2, 2});

    _GUID backupId;
    ASSERT_EQ(access->startBackupGuestOS(backupId, connectStatus, err), 0);
    Bytes received;
    for (int part = 1; part <= 3; ++part) {
        void *buffer = nullptr;
        ASSERT_EQ(access->nextBackupGuestOS(backupId, status, word, &buffer,
                                            connectStatus, err),
                  0)
            << std::hex << err.code;
        EXPECT_EQ(status.partNo, uint32_t(part));
        EXPECT_EQ(word, part == 3 ? 1 : 0);
        const uint8_t *b = static_cast<uint8_t *>(buffer);
        received.insert(received.end(), b, b + status.size);
        ASSERT_EQ(access->freeData(&buffer, err), 0);
    }
    EXPECT_EQ(received, image);

    _GUID restoreId;
    ASSERT_EQ(access->startRestoreGuestOS(restoreId, connectStatus, err), 0);
    const size_t split = 40000;
    App::_TavDivideRequestStatus first{split, 1, 2};
    App::_TavDivideRequestStatus second{image.size() - split, 2, 2};
    ASSERT_EQ(access->nextRestoreGuestOS(restoreId, first, word, 0, 0, image.data(),
                                         connectStatus, err),
              0);
    EXPECT_EQ(word, 1);
    ASSERT_EQ(access->nextRestoreGuestOS(restoreId, second, word, 0, 0,
                                         image.data() + split, connectStatus, err),
              0);
    EXPECT_EQ(word, 2);

    App::_TavConfig config;
    int configWord = 0;
    ASSERT_EQ(access->getConfig(config, configWord, connectStatus, err), 0);
    const Bytes envelope = pattern(1592, 6);
    EXPECT_EQ(Bytes(config.bytes, config.bytes + 1584),
              Bytes(envelope.begin(), envelope.begin() + 1584));

    std::vector<Message> reqs = requestsAtEnd();
    ASSERT_EQ(reqs.size(), 8u);
    Bytes uploaded = reqs[5].raw;
    uploaded.insert(uploaded.end(), reqs[6].raw.begin(), reqs[6].raw.end());
    EXPECT_EQ(uploaded, image);
    EXPECT_EQ(reqs[5].lastFlag(), 0);
    EXPECT_EQ(reqs[6].lastFlag(), 1);
    for (int i = 5; i <= 6; ++i) {
        EXPECT_EQ(reqs[i].requestId(), idOf(restoreId));
    }
    EXPECT_EQ(reqs[7].commandType(), 12);
}

// Divided requests wait the divided deadline, not the normal one: every
// wait for the answer asks for 1 s, not 30, and a peer that stalls fails the
// call with code 3 once that wait has passed.
TEST_F(Divided, DividedDeadlines) {
    struct Case {
        const char *name;
        Bytes sentBeforeStall;
    } cases[] = {
        {"no response", Bytes()},
        {"chunk missing", backupChunk(100, 1, 1, 0, pattern(40))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        Script s;
        s.readMessage();
        if (!c.sentBeforeStall.empty()) {
            s.send(c.sentBeforeStall);
        }
        connectX(s, TAV::R01::App::TAVMTLTUNEPARAM{30, 30, 1, 1});
        SeamScope seam;
        countingSeam::install();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(access->nextBackupGuestOS(transfer, status, word, &chunk,
                                            connectStatus, err),
                  -1);
        const double seconds = std::chrono::duration<double>(
                                   std::chrono::steady_clock::now() - started)
                                   .count();
        EXPECT_EQ(err.code, own(3));
        EXPECT_GT(seconds, 0.8);
        expectWaits(1, true);
        if (chunk != &sentinel) {
            EXPECT_EQ(access->freeData(&chunk, err), 0);
            chunk = &sentinel;
        }
    }
}

// An upload chunk to a server that stops reading but keeps the connection
// open fails once its divided send deadline has passed, however large the
// chunk: the whole chunk must not go out in one blocking send, which would
// last until the peer closes after 8 s and then fail with code 16.
TEST_F(Divided, UploadChunkToAPeerThatStopsReadingKeepsItsDeadline) {
    const size_t kChunk = 16 * 1024 * 1024;
    Script s;
    s.read(64 + 48).sleep(8000).close();
    connectX(s, TAV::R01::App::TAVMTLTUNEPARAM{30, 30, 1, 1});
    std::vector<uint8_t> data(kChunk, 0xA5);
    App::_TavDivideRequestStatus up{kChunk, 1, 1};
    SeamScope seam;
    countingSeam::install();
    EXPECT_EQ(access->nextRestoreGuestOS(transfer, up, word, 0, 0, data.data(),
                                         connectStatus, err),
              -1);
    EXPECT_EQ(err.code, own(3)) << std::hex << err.code;
    // The chunk went out in pieces: the first tried at once, the rest waited
    // for with the divided send deadline until it passed; the receive of the
    // answer never started.
    expectWaits(1, false);
    EXPECT_GE(countingSeam::books().waits().size(), 1u);
}
