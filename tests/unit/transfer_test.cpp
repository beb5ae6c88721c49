// Exact-length sends and receives with deadlines: on a real socket to the
// scripted peer, and through the platform seam where a socket call must
// misbehave in one precise way.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "outcome/codes.h"
#include "access_test.h"
#include "seam.h"
#include "session.h"

using TAV::MTL::TavMsAccess;
using TAV::MTL::TavMsAccessTest;
using namespace tavtest;
namespace p = tavms::platform;

namespace {

constexpr int kNormal = 0;
constexpr int kDivided = 1;

std::vector<std::string> tracesWith(const ReportCapture &capture,
                                    const std::string &text) {
    std::vector<std::string> found;
    for (const std::string &t : capture.traces()) {
        if (t.find(text) != std::string::npos) {
            found.push_back(t);
        }
    }
    return found;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
        .count();
}

// An access object with deadlines of T = 1 second (the divided ones 2) and
// the object marked connected, so failures read as on a live connection.
class Transfer : public ::testing::Test {
protected:
    Transfer() : access(testGuid()) {
        TavMsAccessTest::tune(access) = TAV::R01::App::TAVMTLTUNEPARAM{1, 1, 2, 2};
        TavMsAccessTest::connectStat(access) = 1;
    }
    ~Transfer() override {
        if (sock != p::kInvalidSocket) {
            p::sys.socketClose(sock);
            p::sys.netCleanup();
        }
    }
    // A socket connected to a peer on this test's address that plays `script`.
    void connectToPeer(const Script &script) {
        sides = sidesForCurrentTest();
        peer.reset(new ScriptedPeer(sides.xText()));
        peer->addScript(script);
        ASSERT_EQ(p::sys.netStartup(&wsa), 0);
        sock = p::sys.socketOpen();
        ASSERT_NE(sock, p::kInvalidSocket);
        sockaddr_in address;
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = p::sys.hostToNet16(34485);
        address.sin_addr.s_addr = p::sys.hostToNet32(sides.x);
        ASSERT_EQ(p::sys.socketConnect(sock, &address), 0);
    }
    int rcv(void *buffer, int size, int reqType = kNormal) {
        return TavMsAccessTest::rcv(access, sock, buffer, size, err, reqType);
    }
    int snd(const void *data, int size, int reqType = kNormal) {
        return TavMsAccessTest::snd(access, sock, data, size, err, reqType);
    }

    SeamScope seam;
    SidePair sides{};
    std::unique_ptr<ScriptedPeer> peer;
    TAV::MTL::TavMsWsaData wsa;
    p::Socket sock = p::kInvalidSocket;
    TavMsAccess access;
    TAV::ErrCode err{kOk};
};

} // namespace

TEST_F(Transfer, ReceiveInPiecesFillsTheBufferInOrder) {
    const Bytes data = pattern(64, 9);
    Script s;
    s.send(Bytes(data.begin(), data.begin() + 20), 0, 50)
        .send(Bytes(data.begin() + 20, data.begin() + 40), 0, 50)
        .send(Bytes(data.begin() + 40, data.end()), 0, 50);
    connectToPeer(s);
    ReportCapture capture(true);
    Bytes buffer(64, 0);
    ASSERT_EQ(rcv(buffer.data(), 64), 0) << std::hex << err.code;
    EXPECT_EQ(buffer, data);
    EXPECT_EQ(err.code, kOk);
    auto sizes = tracesWith(capture, "rwSize=");
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_NE(sizes[0].find("rwSize=[20]"), std::string::npos);
    EXPECT_NE(sizes[1].find("rwSize=[20]"), std::string::npos);
    EXPECT_NE(sizes[2].find("rwSize=[24]"), std::string::npos);
    EXPECT_EQ(tracesWith(capture, "RcvProcessTime = ").size(), 1u);
    EXPECT_EQ(capture.count(), 0u);
}

// The deadline is the one readiness wait of T the receive asks for; the
// system's wait does keep it (not less than T of real time).
TEST_F(Transfer, StalledPeerTimesOutAfterTSecondsWithCode3) {
    connectToPeer(Script().stall());
    ReportCapture capture;
    countingSeam::install();
    Bytes buffer(64, 0xEE);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rcv(buffer.data(), 64), -1);
    EXPECT_GE(secondsSince(start), 0.9);
    const std::vector<AskedWait> waits = countingSeam::books().waits();
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_FALSE(waits[0].forWrite);
    EXPECT_EQ(waits[0].seconds, 1u);
    EXPECT_EQ(err.code, own(3));
    EXPECT_EQ(buffer, Bytes(64, 0xEE));
    EXPECT_TRUE(capture.has(1, "_TavMs_rcv", "select() timeout. tv.tv_sec=1, tv.tv_usec=0"));
}

TEST_F(Transfer, PeerClosingMidResponseFailsWithCode16AndLeavesTheBuffer) {
    connectToPeer(Script().send(pattern(30)).close());
    ReportCapture capture;
    Bytes buffer(64, 0xEE);
    EXPECT_EQ(rcv(buffer.data(), 64), -1);
    EXPECT_EQ(err.code, own(16));
    EXPECT_EQ(buffer, Bytes(64, 0xEE));
    EXPECT_TRUE(capture.has(1, "_TavMs_rcv", ""));
}

TEST_F(Transfer, SendDeliversEveryByteToThePeer) {
    connectToPeer(Script().read(5000).stall());
    const Bytes data = pattern(5000, 3);
    ASSERT_EQ(snd(data.data(), int(data.size())), 0);
    EXPECT_EQ(err.code, kOk);
    for (int i = 0; i < 1000 && peer->received(0).size() < data.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(peer->received(0), data);
}

// The seam from here on: socket calls that misbehave in one precise way, on
// a socket value that no real call ever sees.
namespace {

struct Fake {
    int waits = 0;
    unsigned lastWaitSeconds = 0;
    int waitResult = p::kWaitReady;
    std::vector<size_t> asked;  // lengths asked of send or recv
    std::vector<long> results;  // what send or recv return, in turn
    Bytes sent;
};
Fake fake;

long nextResult(size_t length) {
    fake.asked.push_back(length);
    if (fake.asked.size() > fake.results.size()) {
        return -1;
    }
    return fake.results[fake.asked.size() - 1];
}

void installFake() {
    fake = Fake();
    p::sys.socketWait = [](p::Socket, bool, unsigned seconds) {
        ++fake.waits;
        fake.lastWaitSeconds = seconds;
        return fake.waitResult;
    };
    p::sys.socketSend = [](p::Socket, const void *data, size_t length) {
        long n = nextResult(length);
        if (n > 0) {
            const uint8_t *b = static_cast<const uint8_t *>(data);
            fake.sent.insert(fake.sent.end(), b, b + n);
        }
        return n;
    };
    p::sys.socketRecv = [](p::Socket, void *buffer, size_t length) {
        long n = nextResult(length);
        if (n > 0) {
            memset(buffer, 0x42, size_t(n));
        }
        return n;
    };
    p::sys.socketLastError = [] { return 1234; };
}

constexpr p::Socket kFakeSocket = 77;

class FakeTransfer : public Transfer {
protected:
    FakeTransfer() { installFake(); }
    int move(bool sending, int size, int reqType = kNormal) {
        buffer.assign(size_t(size > 0 ? size : 1), 0xEE);
        return sending ? TavMsAccessTest::snd(access, kFakeSocket, pattern(size_t(size > 0 ? size : 1)).data(),
                                              size, err, reqType)
                       : TavMsAccessTest::rcv(access, kFakeSocket, buffer.data(), size,
                                              err, reqType);
    }
    Bytes buffer;
};

} // namespace

TEST_F(FakeTransfer, SocketCallFailingGives16WhenConnectedAnd17WhileConnecting) {
    struct Case {
        bool sending;
        int connectStat;
        unsigned long long code;
    } cases[] = {
        {true, 1, own(16)}, {false, 1, own(16)}, {true, 0, own(17)}, {false, 0, own(17)},
    };
    for (const Case &c : cases) {
        installFake();
        fake.results = {-1};
        TavMsAccessTest::connectStat(access) = c.connectStat;
        err.code = kOk;
        ReportCapture capture;
        EXPECT_EQ(move(c.sending, 64), -1);
        EXPECT_EQ(err.code, c.code) << c.sending << " " << c.connectStat;
        EXPECT_TRUE(capture.has(1, c.sending ? "_TavMs_snd" : "_TavMs_rcv", ""));
        EXPECT_EQ(buffer, Bytes(64, 0xEE));
    }
}

TEST_F(FakeTransfer, EachWaitAndTransferOutcomeHasItsCodeAndMessage) {
    struct Case {
        const char *what;
        bool sending;
        int waitResult;
        long transferResult;
        unsigned long long code;
        const char *message;
    } cases[] = {
        {"wait failed", true, p::kWaitError, 0, own(10), "select(). WSAGLE=1234"},
        {"wait failed", false, p::kWaitError, 0, own(10), "select(). WSAGLE=1234"},
        {"timed out", true, p::kWaitTimeout, 0, own(3),
         "select() timeout. tv.tv_sec=1, tv.tv_usec=0"},
        {"not in the set", false, p::kWaitNotInSet, 0, own(3), ""},
        {"send moved nothing", true, p::kWaitReady, 0, own(3), ""},
        {"peer closed", false, p::kWaitReady, 0, own(16), ""},
    };
    for (const Case &c : cases) {
        installFake();
        fake.waitResult = c.waitResult;
        // A transfer is tried before any wait and waits once it would block.
        fake.results = {p::kWouldBlock, c.transferResult};
        err.code = kOk;
        ReportCapture capture;
        EXPECT_EQ(move(c.sending, 64), -1) << c.what;
        EXPECT_EQ(err.code, c.code) << c.what;
        EXPECT_TRUE(capture.has(1, c.sending ? "_TavMs_snd" : "_TavMs_rcv", c.message))
            << c.what;
        if (!c.sending) {
            EXPECT_EQ(buffer, Bytes(64, 0xEE)) << c.what;
        }
    }
}

TEST_F(FakeTransfer, HeldCode7SurvivesATimeout) {
    fake.waitResult = p::kWaitTimeout;
    err.code = own(7);
    ReportCapture capture;
    EXPECT_EQ(move(false, 64), -1);
    EXPECT_EQ(err.code, own(7));
    auto lines = capture.linesOf("_TavMs_rcv");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(codeOf(lines[0]), own(7));
}

TEST_F(FakeTransfer, RequestTypeChoosesTheDeadlinePair) {
    TavMsAccessTest::tune(access) = TAV::R01::App::TAVMTLTUNEPARAM{11, 12, 13, 14};
    struct Case {
        bool sending;
        int reqType;
        unsigned seconds;
    } cases[] = {{true, kNormal, 11}, {false, kNormal, 12}, {true, kDivided, 13}, {false, kDivided, 14}};
    for (const Case &c : cases) {
        installFake();
        fake.waitResult = p::kWaitTimeout;
        fake.results = {p::kWouldBlock};  // what is tried before waiting
        err.code = kOk;
        ReportCapture capture;
        EXPECT_EQ(move(c.sending, 8, c.reqType), -1);
        EXPECT_EQ(fake.lastWaitSeconds, c.seconds) << c.sending << " " << c.reqType;
        EXPECT_TRUE(capture.has(1, c.sending ? "_TavMs_snd" : "_TavMs_rcv",
                                "select() timeout. tv.tv_sec=" + std::to_string(c.seconds) +
                                    ", tv.tv_usec=0"));
    }
}

TEST_F(FakeTransfer, BadSizeOrRequestTypeFailsWithCode10WithoutTouchingTheSocket) {
    struct Case {
        bool sending;
        int size;
        int reqType;
    } cases[] = {{true, 0, kNormal}, {false, 0, kNormal}, {false, -4, kNormal},
                 {true, 8, 2},       {false, 8, -1}};
    for (const Case &c : cases) {
        installFake();
        err.code = kOk;
        ReportCapture capture;
        EXPECT_EQ(move(c.sending, c.size, c.reqType), -1);
        EXPECT_EQ(err.code, own(10)) << c.size << " " << c.reqType;
        EXPECT_EQ(fake.waits, 0);
        EXPECT_TRUE(fake.asked.empty());
        EXPECT_TRUE(capture.has(1, c.sending ? "_TavMs_snd" : "_TavMs_rcv", ""));
    }
}

// A receive stages the bytes, on the heap only when they do not fit the
// stack block; a send goes from the caller's buffer and needs no block at
// all.
TEST_F(FakeTransfer, StagingBufferNotAllocatedFailsOnlyALargeReceiveWithCode10) {
    p::sys.memAlloc = [](size_t) -> void * { return nullptr; };
    EXPECT_EQ(move(false, 4096), -1);
    EXPECT_EQ(err.code, own(10));
    EXPECT_EQ(fake.waits, 0);

    fake.results = {2048};
    err.code = kOk;
    EXPECT_EQ(move(false, 2048), 0) << "the largest receive staged on the stack";
    EXPECT_EQ(buffer, Bytes(2048, 0x42));

    installFake();
    p::sys.memAlloc = [](size_t) -> void * { return nullptr; };
    fake.results = {16};
    err.code = kOk;
    EXPECT_EQ(move(true, 16), 0);
    EXPECT_EQ(err.code, kOk);
    EXPECT_EQ(fake.sent, pattern(16));
}

// A socket that would block after its readiness wait is waited for again;
// the deadline still holds between the attempts.
TEST_F(FakeTransfer, WouldBlockWaitsAgainWithinTheDeadline) {
    const uint32_t start = 5000;
    struct Case {
        const char *what;
        std::vector<uint32_t> ticks;  // start, then after each attempt
        int rc;
        unsigned long long code;
        int waits;
    } cases[] = {
        {"would block, then the rest", {start, start + 300, start + 600}, 0, kOk, 3},
        {"would block past T", {start, start + 1001}, -1, own(3), 1},
    };
    for (bool sending : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (sending ? " (send)" : " (receive)"));
            installFake();
            ScriptedClock::install(c.ticks);
            fake.results = {p::kWouldBlock, 40, 24};
            err.code = kOk;
            EXPECT_EQ(move(sending, 64), c.rc);
            EXPECT_EQ(err.code, c.code);
            // The first attempt is made without a wait.
            EXPECT_EQ(fake.waits, c.waits - 1);
        }
    }
}

TEST_F(FakeTransfer, PartialTransfersContinueWhereTheyStopped) {
    fake.results = {10, 30, 24};
    ASSERT_EQ(move(true, 64), 0);
    EXPECT_EQ(fake.asked, (std::vector<size_t>{64, 54, 24}));
    EXPECT_EQ(fake.sent, pattern(64));
    EXPECT_EQ(fake.waits, 2) << "a send waits only before the pieces after the first";

    // A receive never asks for more than what is still missing.
    installFake();
    fake.results = {20, 20, 24};
    ASSERT_EQ(move(false, 64), 0);
    EXPECT_EQ(fake.asked, (std::vector<size_t>{64, 44, 24}));
    EXPECT_EQ(buffer, Bytes(64, 0x42));
}

// A response header comes a round trip after its request, so it is waited
// for first; what follows it (a body, a record, a chunk) has usually
// arrived with it and is tried at once, the wait kept for when it has not.
TEST_F(FakeTransfer, OnlyAResponseHeaderIsWaitedForBeforeItsFirstReceive) {
    unsigned char head[64];
    fake.results = {64};
    err.code = kOk;
    TavMsAccessTest::headRcv(access, kFakeSocket, head, 20, 0, 1, err);
    EXPECT_EQ(fake.waits, 1);
    EXPECT_EQ(fake.asked, (std::vector<size_t>{64}));

    installFake();
    fake.results = {64};
    err.code = kOk;
    EXPECT_EQ(move(false, 64), 0);
    EXPECT_EQ(fake.waits, 0);
    EXPECT_EQ(buffer, Bytes(64, 0x42));
}

TEST_F(FakeTransfer, DeadlineIsExaminedOnlyWhileBytesRemainAcrossATickWrap) {
    // The tick counter wraps during the transfer; T is 1 second, 2 for a
    // divided request.
    const uint32_t start = 0xFFFFFC00u;
    struct Case {
        const char *what;
        int reqType;
        std::vector<uint32_t> ticks;  // start, then after each piece
        int rc;
        unsigned long long code;
        size_t pieces;
    } cases[] = {
        {"bytes remain after 1001 ms", kNormal, {start, start + 1001}, -1, own(3), 1},
        {"bytes remain after exactly 1000 ms", kNormal, {start, start + 1000, start + 1500}, 0, kOk, 2},
        {"last piece after 5 s", kNormal, {start, start + 400, start + 5000}, 0, kOk, 2},
        {"divided, bytes remain after 1500 ms", kDivided, {start, start + 1500, start + 1900}, 0, kOk, 2},
        {"divided, bytes remain after 2001 ms", kDivided, {start, start + 2001}, -1, own(3), 1},
    };
    for (const Case &c : cases) {
        installFake();
        ScriptedClock::install(c.ticks);
        fake.results = {40, 24};
        err.code = kOk;
        ReportCapture capture;
        EXPECT_EQ(move(false, 64, c.reqType), c.rc) << c.what;
        EXPECT_EQ(err.code, c.code) << c.what;
        EXPECT_EQ(fake.asked.size(), c.pieces) << c.what;
        if (c.rc != 0) {
            EXPECT_TRUE(capture.has(1, "_TavMs_rcv", "")) << c.what;
            EXPECT_EQ(buffer, Bytes(64, 0xEE)) << c.what;
        }
    }
}
