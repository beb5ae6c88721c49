// Connecting the server pair: argument checks, one side or both at once,
// the login on the first side that answered and on the chosen one, and every
// way the attempt can fail, each leaving sockets, threads and the socket
// library released.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "access_test.h"
#include "seam.h"
#include "session.h"

using TAV::MTL::TavMsAccessTest;
using namespace tavtest;
namespace p = tavms::platform;

namespace {

// Holds back the TCP connect to one address until connect has seen the
// other side's worker end, so that worker ends first however busy the
// machine. The hold is bounded, so a connect that never waits for a worker
// fails its test instead of hanging it.
struct SlowSide {
    static std::atomic<uint32_t> address;  // network order
    static std::atomic<bool> otherEnded;
    static int (*waitAny)(p::Thread, p::Thread);
    // Holds the side back again, for the next connect of the same test.
    static void rearm() { otherEnded = false; }
    static void install(uint32_t hostOrder) {
        address = p::kSystem.hostToNet32(hostOrder);
        rearm();
        waitAny = p::sys.threadWaitAny;
        p::sys.threadWaitAny = [](p::Thread first, p::Thread second) {
            const int ended = waitAny(first, second);
            otherEnded = true;
            return ended;
        };
        p::sys.socketConnect = [](p::Socket s, const sockaddr_in *a) {
            if (a->sin_addr.s_addr == address.load()) {
                const auto until = std::chrono::steady_clock::now() + kCloseLimit;
                while (!otherEnded && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            return p::kSystem.socketConnect(s, a);
        };
    }
};
std::atomic<uint32_t> SlowSide::address{0};
std::atomic<bool> SlowSide::otherEnded{false};
int (*SlowSide::waitAny)(p::Thread, p::Thread) = nullptr;

// Makes the connect to one address (or to every address) fail before it
// is tried, as when the backend has no descriptor for its wait.
struct NoResource {
    static std::atomic<uint32_t> address;  // network order, 0 = every side
    static void install(uint32_t networkOrder) {
        address = networkOrder;
        p::sys.socketConnect = [](p::Socket sock, const sockaddr_in *a) {
            if (address.load() == 0 || a->sin_addr.s_addr == address.load()) {
                return p::kConnectNoResource;
            }
            return p::kSystem.socketConnect(sock, a);
        };
        p::sys.socketLastError = [] { return 24; };
    }
};
std::atomic<uint32_t> NoResource::address{0};

// Tells whether the TCP connect to one address ended after its socket had
// been closed (the attempt cut short by the close, or never made), rather
// than on its own: at the connect bound or by an answer.
struct CloseWatch {
    static std::atomic<uint32_t> address;  // network order
    static std::atomic<bool> endedClosed;
    static std::mutex lock;
    static std::set<p::Socket> closed;
    static p::Syscalls below;

    static bool wasClosed(p::Socket s) {
        std::lock_guard<std::mutex> guard(lock);
        return closed.count(s) != 0;
    }
    static void install(uint32_t hostOrder) {
        address = p::kSystem.hostToNet32(hostOrder);
        endedClosed = false;
        closed.clear();
        below = p::sys;
        p::sys.socketConnect = [](p::Socket s, const sockaddr_in *a) {
            const int rc = below.socketConnect(s, a);
            if (a->sin_addr.s_addr == address.load()) {
                endedClosed = wasClosed(s);
            }
            return rc;
        };
        p::sys.socketClose = [](p::Socket s) {
            {
                std::lock_guard<std::mutex> guard(lock);
                closed.insert(s);
            }
            return below.socketClose(s);
        };
    }
};
std::atomic<uint32_t> CloseWatch::address{0};
std::atomic<bool> CloseWatch::endedClosed{false};
std::mutex CloseWatch::lock;
std::set<p::Socket> CloseWatch::closed;
p::Syscalls CloseWatch::below;

// The first offset at which two byte strings differ, -1 when equal.
long firstDifference(const Bytes &a, const Bytes &b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] != b[i]) {
            return long(i);
        }
    }
    return a.size() == b.size() ? -1 : long(std::min(a.size(), b.size()));
}

class Connect : public SessionTest {
protected:
    Connect() { countingSeam::install(); }

    bool connected() { return TavMsAccessTest::connectStat(*access) == 1; }

    // Everything the attempts opened has been released again.
    void expectReleased() {
        EXPECT_EQ(books().netStartsOpen(), 0);
        EXPECT_EQ(books().socketsOpen(), 0);
        EXPECT_EQ(books().closeFailures.load(), 0);
        EXPECT_EQ(books().threadsOpen(), 0);
    }
    void resetCounts() { countingSeam::install(); }
    // Gives `peer` the login of an active side (the other not qualifying)
    // and starts the counts and the captured reports afresh.
    void expectOneLogin(ScriptedPeer &peer) {
        Script s;
        s.login(0x55, 0x61);
        peer.addScript(s);
        resetCounts();
        capture.clear();
    }
    static Books &books() { return countingSeam::books(); }
    void disconnectOk() {
        TAV::ErrCode e;
        EXPECT_EQ(access->disconnect(e), 0) << std::hex << e.code;
    }

    ReportCapture capture;  // restores the whole seam when the test ends
};

// ---------------------------------------------------------------------------

TEST_F(Connect, BadArgumentsAreRefusedBeforeAnythingHappens) {
    using Tune = TAV::R01::App::TAVMTLTUNEPARAM;
    struct Case {
        const char *what;
        unsigned char connectType;
        unsigned char maintenanceType;
        bool nullAddresses;
        bool equalAddresses;
        int reqConnectType;
        Tune tune;
        const char *message;
    };
    const Tune ok = tune(2);
    const Case cases[] = {
        {"null addresses", 0, 0, true, false, 1, ok, ""},
        {"connectType 2", 2, 0, false, false, 1, ok, ""},
        {"maintenanceType 4", 1, 4, false, false, 1, ok, ""},
        {"equal addresses", 0, 0, false, true, 1, ok, ""},
        {"reqConnectType 0", 0, 0, false, false, 0, ok, ""},
        {"reqConnectType 3", 0, 0, false, false, 3, ok, ""},
        {"sendTimeout 0", 0, 0, false, false, 2, {0, 2, 3, 4},
         "Timeout value is invalid. sendTimeout=0, recvTimeout=2, "
         "dividedSendTimeout=3, dividedRecvTimeout=4"},
        {"recvTimeout 0", 0, 0, false, false, 2, {1, 0, 3, 4},
         "Timeout value is invalid. sendTimeout=1, recvTimeout=0, "
         "dividedSendTimeout=3, dividedRecvTimeout=4"},
        {"dividedSendTimeout 0", 0, 0, false, false, 2, {1, 2, 0, 4},
         "Timeout value is invalid. sendTimeout=1, recvTimeout=2, "
         "dividedSendTimeout=0, dividedRecvTimeout=4"},
        {"dividedRecvTimeout 0", 0, 0, false, false, 2, {1, 2, 3, 0},
         "Timeout value is invalid. sendTimeout=1, recvTimeout=2, "
         "dividedSendTimeout=3, dividedRecvTimeout=0"},
    };
    startPeers(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        capture.clear();
        TAV::MTL::TavMsAccess fresh(testGuid());
        in_addr addresses[2];
        addresses[0].s_addr = sides.x;
        addresses[1].s_addr = c.equalAddresses ? sides.x : sides.y;
        ConnectResult r;
        r.rc = fresh.connect(c.connectType, c.maintenanceType,
                             c.nullAddresses ? nullptr : addresses,
                             c.reqConnectType, c.tune, testAccount(), r.side,
                             r.clientWord, r.connectStatus, r.tailWord,
                             r.pcStatus, r.err);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err.code, own(1)) << std::hex << r.err.code;
        EXPECT_EQ(r.connectStatus, 0);
        EXPECT_TRUE(capture.has(1, "connect", c.message));
        // Nothing remembered, nothing started, nothing sent.
        const Tune &kept = TavMsAccessTest::tune(fresh);
        EXPECT_EQ(kept.sendTimeout + kept.recvTimeout + kept.dividedSendTimeout +
                      kept.dividedRecvTimeout,
                  0u);
        EXPECT_EQ(books().netStarts.load(), 0);
        EXPECT_EQ(books().socketsOpened.load(), 0);
        EXPECT_EQ(peerX->connections() + peerY->connections(), 0u);
    }
}

TEST_F(Connect, AlreadyConnectedTouchesNothing) {
    connectX(Script());
    const TAV::MTL::TavMsSocket kept = TavMsAccessTest::socket(*access);
    const int startups = books().netStarts;
    capture.clear();
    ConnectResult r = connectTo(*access, sides, 0, 0);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err.code, own(2)) << std::hex << r.err.code;
    EXPECT_EQ(r.connectStatus, 3);
    EXPECT_TRUE(capture.has(1, "connect", "Already connected"));
    EXPECT_TRUE(connected());
    EXPECT_EQ(TavMsAccessTest::socket(*access), kept);
    EXPECT_EQ(books().netStarts.load(), startups);
    EXPECT_EQ(peerX->connections(), 1u);
    disconnectOk();
    expectReleased();
}

// One-side modes connect in the calling thread to their side only, at the
// host-order address given; the other side's socket is created and closed.
TEST_F(Connect, OneSideModesNeverContactTheOtherSide) {
    for (unsigned char mt = 0; mt <= 1; ++mt) {
        SCOPED_TRACE(int(mt));
        resetCounts();
        const SidePair pair = sidesForCurrentTest(1 + mt);
        ScriptedPeer x(pair.xText());
        ScriptedPeer y(pair.yText());
        Script login;
        login.login(0x55, 0x55);
        x.addScript(login);
        y.addScript(login);
        TAV::MTL::TavMsAccess fresh(testGuid());
        ConnectResult r = connectTo(fresh, pair, 1, mt);
        ASSERT_EQ(r.rc, 0) << std::hex << r.err.code;
        EXPECT_EQ(r.side, mt);
        EXPECT_EQ(r.connectStatus, 3);
        EXPECT_EQ(books().threadsStarted.load(), 0);
        EXPECT_EQ(books().socketsOpened.load(), 2);
        EXPECT_EQ(books().socketsClosed.load(), 1);
        const ScriptedPeer &contacted = mt == 0 ? x : y;
        const ScriptedPeer &other = mt == 0 ? y : x;
        EXPECT_EQ(contacted.connections(), 1u);
        EXPECT_EQ(other.connections(), 0u);
        TAV::ErrCode e;
        EXPECT_EQ(fresh.disconnect(e), 0);
        EXPECT_TRUE(contacted.waitClosed(0, kCloseLimit));
        EXPECT_EQ(other.connections(), 0u);
        expectReleased();
    }
}

// The login request: command type 1, and the client-information record
// XOR-encoded with the request id.
TEST_F(Connect, LoginCarriesTheClientInformationRecord) {
    static const uint8_t kLocal[4] = {10, 1, 2, 3};
    p::sys.hostName = [](char *buffer, size_t length) {
        snprintf(buffer, length, "%s", "conntests-host");
        return 0;
    };
    p::sys.hostAddress = [](const char *name, uint32_t *address) {
        if (strcmp(name, "conntests-host") != 0) {
            return -1;
        }
        memcpy(address, kLocal, 4);
        return 0;
    };
    struct Case {
        unsigned char connectType;
        int reqConnectType;
    };
    const Case cases[] = {{1, 2}, {0, 1}};
    startPeers();
    for (size_t i = 0; i < 2; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(int(c.connectType));
        Script s;
        s.login(0x55, 0x61);
        peerX->addScript(s);
        TAV::MTL::TavMsAccess fresh(testGuid());
        ConnectResult r = connectTo(fresh, sides, c.connectType, 0, tune(2),
                                    c.reqConnectType);
        ASSERT_EQ(r.rc, 0) << std::hex << r.err.code;

        std::vector<Message> sent = peerX->messagesOf(i);
        ASSERT_EQ(sent.size(), 1u);
        const Message &m = sent[0];
        EXPECT_EQ(m.commandType(), 1);
        EXPECT_EQ(m.cancelFlag(), 0);
        EXPECT_EQ(m.lastFlag(), 1);
        EXPECT_EQ(m.dataSize(), 572u);
        EXPECT_EQ(m.addDataSize(), 0u);

        Bytes expected(572, 0);
        memcpy(&expected[0], kLocal, 4);
        expected[4] = 34485 & 0xFF;  // a plain little-endian number
        expected[5] = 34485 >> 8;
        putLE32(expected, 8, 1);
        putLE32(expected, 12, uint32_t(c.reqConnectType));
        const _GUID guid = testGuid();
        memcpy(&expected[16], &guid, 16);
        putLE32(expected, 32, 1);
        expected[36] = c.connectType;
        const TAV::R01::App::_TavAccountInfo account = testAccount();
        memcpy(&expected[37], account.bytes, 534);
        EXPECT_EQ(firstDifference(xorWith(m.body, m.requestId()), expected), -1);
        TAV::ErrCode e;
        EXPECT_EQ(fresh.disconnect(e), 0);
    }
    expectReleased();
}

TEST_F(Connect, XRefusingAtOnceWaitsForY) {
    peerY.reset(new ScriptedPeer(sides.yText()));
    Script s;
    s.login(0x61, 0x55);
    peerY->addScript(s);
    SlowSide::install(sides.y);
    ConnectResult r = connectTo(*access, sides, 0, 0);
    ASSERT_EQ(r.rc, 0) << std::hex << r.err.code;
    EXPECT_EQ(r.side, 1);
    EXPECT_TRUE(capture.has(1, "_connectProc", "::connect()"));
    std::vector<std::string> waits;
    for (const EventRecord &e : capture.events()) {
        if (e.type == 4 && functionOf(e.line) == "TAV::MTL::TavMsAccess::connect") {
            waits.push_back(messageOf(e.line));
        }
    }
    const std::vector<std::string> expected = {
        "connect() WaitForMultipleObjects() retTarget=[0]", "Wait another side",
        "connect() WaitForMultipleObjects() retTarget=[1]"};
    EXPECT_EQ(waits, expected);
    EXPECT_EQ(peerY->messagesOf(0).size(), 1u);
    disconnectOk();
    expectReleased();
}

TEST_F(Connect, NoSideAnsweringFailsWithCode4) {
    const unsigned char modes[][2] = {{0, 0}, {1, 0}, {1, 1}, {1, 2}, {1, 3}};
    for (const auto &mode : modes) {
        SCOPED_TRACE(std::to_string(mode[0]) + "/" + std::to_string(mode[1]));
        capture.clear();
        ConnectResult r = connectTo(*access, sides, mode[0], mode[1]);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err.code, own(4)) << std::hex << r.err.code;
        EXPECT_TRUE(capture.has(1, "connect", ""));
        EXPECT_FALSE(connected());
        const bool bothSides = !(mode[0] == 1 && mode[1] <= 1);
        EXPECT_EQ(capture.has(4, "connect", "Wait another side"), bothSides);
        expectReleased();
    }
}

// A side whose SYNs are dropped must not hold up the other: connect goes on
// as soon as the live side answers and cancels the blocked worker, whose
// attempt, ended by connect itself, is no failure to report.
TEST_F(Connect, BlackholedSideDoesNotDelay) {
    struct Case {
        int dead;
        uint32_t statusX, statusY;
    };
    const Case cases[] = {{0, 0x61, 0x55}, {1, 0x45, 0x61}};
    for (size_t i = 0; i < 2; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.dead);
        resetCounts();
        capture.clear();
        const SidePair pair = sidesForCurrentTest(int(i) + 1);
        const int live = 1 - c.dead;
        std::unique_ptr<ScriptedPeer> dead(new ScriptedPeer(
            c.dead == 0 ? pair.xText() : pair.yText(), ScriptedPeer::kBlackhole));
        ScriptedPeer answering(live == 0 ? pair.xText() : pair.yText());
        Script s;
        s.login(c.statusX, c.statusY);
        s.answer(12, pattern(1592));
        answering.addScript(s);

        SeamScope watch;
        CloseWatch::install(c.dead == 0 ? pair.x : pair.y);
        TAV::MTL::TavMsAccess fresh(testGuid());
        std::future<ConnectResult> pending = std::async(
            std::launch::async, [&] { return connectTo(fresh, pair, 0, 0); });
        // Did not hang: the attempt's own bound (21 s) is not waited for.
        if (pending.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
            // Closing the listener makes the next SYN meet a reset, which
            // ends the blocked attempt and lets the test finish.
            ADD_FAILURE() << "connect waits for the blackholed side";
            dead.reset();
        }
        ConnectResult r = pending.get();
        ASSERT_EQ(r.rc, 0) << std::hex << r.err.code;
        EXPECT_EQ(r.side, live);
        // Connect went on at once: it ended the blocked attempt itself by
        // closing its socket; it did not wait for the attempt to give up.
        EXPECT_TRUE(CloseWatch::endedClosed.load());
        // The cancelled worker has ended and been released already.
        EXPECT_EQ(books().threadsStarted.load(), 2);
        EXPECT_EQ(books().threadsClosed.load(), 2);
        EXPECT_TRUE(capture.linesOf("_connectProc").empty())
            << capture.linesOf("_connectProc")[0];

        TAV::R01::App::_TavConfig config;
        int word = 0;
        int status = -9;
        TAV::ErrCode e;
        EXPECT_EQ(fresh.getConfig(config, word, status, e), 0) << std::hex << e.code;
        EXPECT_EQ(status, 3);
        EXPECT_EQ(fresh.disconnect(e), 0);
        expectReleased();
    }
}

// A side that must be used but drops every SYN fails connect with code 4
// once the connect bound has passed (shortened here from its 21 s), in a
// one-side mode and when X answers and chooses Y.
TEST_F(Connect, BlackholedSideThatMustBeUsedFailsAtTheConnectBound) {
    struct Case {
        const char *what;
        unsigned char connectType, maintenanceType;
        bool xAnswers;  // X is up and chooses Y, else X is the dead side
    };
    const Case cases[] = {{"X only, X blackholed", 1, 0, false},
                          {"X chooses Y, Y blackholed", 0, 0, true}};
    struct Bound {
        unsigned int saved = p::connectTimeoutMs;
        Bound() { p::connectTimeoutMs = 1000; }
        ~Bound() { p::connectTimeoutMs = saved; }
    } bound;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        resetCounts();
        const SidePair pair = sidesForCurrentTest(int(i) + 1);
        std::unique_ptr<ScriptedPeer> dead(new ScriptedPeer(
            c.xAnswers ? pair.yText() : pair.xText(), ScriptedPeer::kBlackhole));
        std::unique_ptr<ScriptedPeer> x;
        if (c.xAnswers) {
            x.reset(new ScriptedPeer(pair.xText()));
            Script s;
            s.login(0x23, 0x55);
            x->addScript(s);
        }
        TAV::MTL::TavMsAccess fresh(testGuid());
        const auto start = std::chrono::steady_clock::now();
        std::future<ConnectResult> pending = std::async(std::launch::async, [&] {
            return connectTo(fresh, pair, c.connectType, c.maintenanceType);
        });
        // Far below the host's own limit (about two minutes of SYN
        // retries), far above the bound on a busy machine.
        if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "connect waits for the host's own TCP limit";
            dead.reset();
        }
        ConnectResult r = pending.get();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err.code, own(4)) << std::hex << r.err.code;
        EXPECT_GT(seconds, 0.9);
        EXPECT_FALSE(connected());
        expectReleased();
    }
}

// X answers first and its statuses choose Y: a second login on Y, X's
// socket closed, and the requests that follow go to Y.
TEST_F(Connect, FirstSideChoosingTheOtherLogsInTwice) {
    startPeers(true);
    Script x;
    x.login(0x23, 0x55, 0x1111, 0x2222);
    peerX->addScript(x);
    Script y;
    y.login(0x0123, 0x0355, 0x5150, 0x7A7A);
    y.answer(12, pattern(1592));
    peerY->addScript(y);
    SlowSide::install(sides.y);

    ConnectResult r = connectTo(*access, sides, 0, 0);
    ASSERT_EQ(r.rc, 0) << std::hex << r.err.code;
    EXPECT_EQ(r.side, 1);
    EXPECT_EQ(r.clientWord, 0x5150);
    EXPECT_EQ(r.tailWord, 0x7A7A);
    EXPECT_EQ(r.pcStatus[0], 0x0123);
    EXPECT_EQ(r.pcStatus[1], 0x0355);
    EXPECT_TRUE(peerX->waitClosed(0, kCloseLimit));
    EXPECT_EQ(peerX->messagesOf(0).size(), 1u);
    EXPECT_EQ(TavMsAccessTest::clientWord(*access), 0x5150);
    EXPECT_EQ(TavMsAccessTest::tailWord(*access), 0x7A7A);

    TAV::R01::App::_TavConfig config;
    int word = 0;
    ASSERT_EQ(access->getConfig(config, word, connectStatus, err), 0) << std::hex << err.code;
    EXPECT_EQ(connectStatus, 3);
    std::vector<Message> onY = peerY->messagesOf(0);
    ASSERT_EQ(onY.size(), 2u);
    EXPECT_EQ(onY[0].commandType(), 1);
    EXPECT_EQ(onY[1].commandType(), 12);
    EXPECT_EQ(peerX->messagesOf(0).size(), 1u);
    disconnectOk();
    expectReleased();
}

// X connects first (Y's connect is held back) and its login fails in its
// transfers: both-side modes log in on Y instead, and Y's view chooses; a
// one-side mode, or Y's view choosing X, keeps the failure of X's login.
TEST_F(Connect, FirstSideFailingItsLoginFallsBackToTheOther) {
    struct Case {
        const char *what;
        Script x;
        uint32_t yStatusX, yStatusY;  // Y's view of both PCs
        unsigned char connectType, maintenanceType;
        int rc;
        unsigned long long code;
    };
    const Case cases[] = {
        {"X hangs", Script().stall(), 0x23, 0x55, 0, 0, 0, kOk},
        {"X closes", Script().readMessage().close(), 0x23, 0x55, 0, 0, 0, kOk},
        {"X resets", Script().readMessage().reset(), 0x23, 0x55, 0, 0, 0, kOk},
        {"X hangs, mode 1/2", Script().stall(), 0x61, 0x23, 1, 2, 0, kOk},
        {"X hangs, mode 1/3", Script().stall(), 0x61, 0x45, 1, 3, 0, kOk},
        {"X hangs, X alone", Script().stall(), 0x23, 0x55, 1, 0, -1, own(3)},
        {"X hangs, Y's view chooses X", Script().stall(), 0x55, 0x23, 0, 0, -1, own(3)},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        const SidePair pair = sidesForCurrentTest(int(i) + 1);
        ScriptedPeer x(pair.xText());
        ScriptedPeer y(pair.yText());
        x.addScript(c.x);
        Script yLogin;
        yLogin.login(c.yStatusX, c.yStatusY, 0x77, 0x78);
        y.addScript(yLogin);
        resetCounts();
        capture.clear();
        TAV::MTL::TavMsAccess fresh(testGuid());
        ConnectResult r;
        {
            SeamScope scope;
            SlowSide::install(pair.y);
            r = connectTo(fresh, pair, c.connectType, c.maintenanceType, tune(1));
        }
        EXPECT_EQ(r.rc, c.rc) << std::hex << r.err.code;
        EXPECT_EQ(r.err.code, c.code) << std::hex << r.err.code;
        const bool fellBack = !(c.connectType == 1 && c.maintenanceType == 0);
        bool named = false;
        for (const EventRecord &e : capture.events()) {
            named = named || (e.type == 4 && messageOf(e.line).find(
                                  "retTarget=[0] failed") != std::string::npos &&
                              messageOf(e.line).find("other side=[1]") != std::string::npos);
        }
        EXPECT_EQ(named, fellBack) << "the report of the fallback";
        EXPECT_EQ(y.connections(), fellBack ? 1u : 0u);
        EXPECT_TRUE(x.waitClosed(0, kCloseLimit));
        if (c.rc == 0) {
            EXPECT_EQ(r.side, 1);
            EXPECT_EQ(r.clientWord, 0x77);
            EXPECT_EQ(r.connectStatus, 3);
            TAV::ErrCode e;
            EXPECT_EQ(fresh.disconnect(e), 0);
        } else {
            EXPECT_EQ(TavMsAccessTest::connectStat(fresh), 0);
            EXPECT_TRUE(capture.has(1, "connect", "_TavMs_authentication()"));
        }
        expectReleased();
    }
}

// A hung X, the side connected first, never defeats a healthy Y: 20 of 20
// connects and reconnects end on Y.
TEST_F(Connect, HungFirstSideLeavesEveryConnectAndReconnectToTheOther) {
    startPeers(true);
    SlowSide::install(sides.y);
    constexpr int kRuns = 20;
    for (int i = 0; i < kRuns; ++i) {
        Script hung;
        hung.stall();
        peerX->addScript(hung);
        Script y;
        y.login(0x23, 0x55, 0x31, 0x32);
        peerY->addScript(y);
    }
    int onY = 0;
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE(i);
        SlowSide::rearm();
        ConnectResult r;
        if (i % 2 == 0) {
            r = connectTo(*access, sides, 0, 0, tune(1));
        } else {
            r.rc = access->reconnect(r.side, r.clientWord, r.connectStatus,
                                     r.tailWord, r.err);
        }
        EXPECT_EQ(r.rc, 0) << std::hex << r.err.code;
        onY += r.rc == 0 && r.side == 1 ? 1 : 0;
        // X was tried first and its hung connection closed; the peer may
        // see the close a moment after connect has returned.
        EXPECT_TRUE(peerX->waitClosed(size_t(i), kCloseLimit));
        EXPECT_EQ(peerX->connections(), size_t(i) + 1);
        if (i % 2 == 1) {
            disconnectOk();
        }
    }
    EXPECT_EQ(onY, kRuns);
    expectReleased();
}

TEST_F(Connect, SecondLoginChoosingTheFirstSideFails) {
    startPeers(true);
    Script x;
    x.login(0x23, 0x55);
    peerX->addScript(x);
    Script y;
    y.login(0x55, 0x23);
    peerY->addScript(y);
    SlowSide::install(sides.y);

    ConnectResult r = connectTo(*access, sides, 0, 0);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err.code, own(12)) << std::hex << r.err.code;
    EXPECT_TRUE(capture.has(1, "connect", "_TavMs_authentication()"));
    EXPECT_FALSE(connected());
    EXPECT_EQ(peerY->messagesOf(0).size(), 1u);
    EXPECT_TRUE(peerX->waitClosed(0, kCloseLimit));
    EXPECT_TRUE(peerY->waitClosed(0, kCloseLimit));
    expectReleased();
}

TEST_F(Connect, ChosenSideThatNeverConnectedFailsWithCode4) {
    startPeers();
    Script x;
    x.login(0x23, 0x55);
    peerX->addScript(x);
    ConnectResult r = connectTo(*access, sides, 0, 0);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err.code, own(4)) << std::hex << r.err.code;
    EXPECT_TRUE(capture.has(1, "connect", "_TavMs_authentication()"));
    // No login was tried on the side without a connection.
    EXPECT_TRUE(capture.linesOf("_TavMs_snd").empty());
    EXPECT_FALSE(capture.has(1, "_TavMs_authentication", ""));
    EXPECT_FALSE(connected());
    EXPECT_TRUE(peerX->waitClosed(0, kCloseLimit));
    expectReleased();
}

TEST_F(Connect, ServerRefusingTheLoginFailsTheConnection) {
    peerY.reset(new ScriptedPeer(sides.yText()));
    Script s;
    s.login(0x00, 0x55, 0x99, 0x98, 4);  // server code 4 converts to 18
    peerY->addScript(s);
    ConnectResult r = connectTo(*access, sides, 1, 1);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err.code, own(18)) << std::hex << r.err.code;
    EXPECT_EQ(r.connectStatus, 1);
    EXPECT_EQ(r.side, 0);
    EXPECT_EQ(r.clientWord, 0);
    EXPECT_EQ(r.tailWord, 0);
    EXPECT_EQ(r.pcStatus[0], 0x00);
    EXPECT_EQ(r.pcStatus[1], 0x55);
    EXPECT_TRUE(capture.has(1, "connect", "Connection Failed."));
    EXPECT_FALSE(connected());
    EXPECT_TRUE(peerY->waitClosed(0, kCloseLimit));
    expectReleased();
}

// A platform service failing on the way: code 10, the object not connected,
// and everything opened so far released.
TEST_F(Connect, PlatformFailuresReleaseEverything) {
    struct Case {
        const char *what;
        const char *failing;  // the service whose call number failAt fails
        long failAt;
        void (*install)();    // else: the services the case replaces
        unsigned char connectType;
        const char *message;
    };
    const Case cases[] = {
        {"first socket", "socketOpen", 1, nullptr, 0, ""},
        {"second socket", "socketOpen", 2, nullptr, 0, ""},
        {"first worker", "threadStart", 1, nullptr, 0, ""},
        {"second worker", "threadStart", 2, nullptr, 0, ""},
        {"wait for either worker", "threadWaitAny", 1, nullptr, 0, ""},
        {"host name", nullptr, 0, [] {
             p::sys.hostName = [](char *, size_t) { return -1; };
         }, 1, "_TavMs_authentication()"},
        {"host address", nullptr, 0, [] {
             p::sys.hostAddress = [](const char *, uint32_t *) { return -1; };
         }, 1, "_TavMs_authentication()"},
        {"TCP_NODELAY", nullptr, 0, [] {
             p::sys.socketSetNoDelay = [](p::Socket) { return -1; };
             p::sys.socketLastError = [] { return 10055; };
         }, 1, "::setsockopt() WSAGLE=10055"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        const SidePair pair = sidesForCurrentTest(int(i) + 1);
        ScriptedPeer x(pair.xText());
        expectOneLogin(x);
        {
            SeamScope scope;
            if (c.failing != nullptr) {
                countingSeam::failNth(CallKind::kPlatform, c.failAt, c.failing);
            } else {
                c.install();
            }
            TAV::MTL::TavMsAccess fresh(testGuid());
            ConnectResult r = connectTo(fresh, pair, c.connectType, 0);
            EXPECT_EQ(r.rc, -1);
            EXPECT_EQ(r.err.code, own(10)) << std::hex << r.err.code;
            EXPECT_TRUE(capture.has(1, "connect", c.message));
            EXPECT_EQ(TavMsAccessTest::connectStat(fresh), 0);
            countingSeam::stopFailing();
        }
        expectReleased();
    }
}

// The local address is looked up once per connect: with both sides, while
// they connect. A slow look-up still connects; a failed one is reported
// where the login needs the address, after the side has connected, as
// when the login looked it up itself.
namespace {
struct LookUp {
    static std::atomic<int> calls;
    static std::atomic<int> nameResult, addressResult;
    static std::atomic<int> delayMs;
    static void install(int delay, int name, int address) {
        calls = 0;
        delayMs = delay;
        nameResult = name;
        addressResult = address;
        p::sys.hostName = [](char *buffer, size_t length) {
            ++calls;
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
            return nameResult.load() != 0 ? -1 : p::kSystem.hostName(buffer, length);
        };
        p::sys.hostAddress = [](const char *name, uint32_t *address) {
            return addressResult.load() != 0 ? -1 : p::kSystem.hostAddress(name, address);
        };
    }
};
std::atomic<int> LookUp::calls{0}, LookUp::nameResult{0}, LookUp::addressResult{0},
    LookUp::delayMs{0};
} // namespace

TEST_F(Connect, LocalAddressLookUpReportsWhereTheLoginNeedsIt) {
    struct Case {
        const char *what;
        unsigned char connectType;
        int delayMs, nameResult, addressResult;
    } cases[] = {
        {"both sides, slow look-up", 0, 300, 0, 0},
        {"both sides, no host name", 0, 0, -1, 0},
        {"both sides, no address", 0, 0, 0, -1},
        {"one side, slow look-up", 1, 300, 0, 0},
        {"one side, no address", 1, 0, 0, -1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        const bool fails = c.nameResult != 0 || c.addressResult != 0;
        const SidePair pair = sidesForCurrentTest(int(i) + 1);
        ScriptedPeer x(pair.xText());
        expectOneLogin(x);
        TAV::MTL::TavMsAccess fresh(testGuid());
        ConnectResult r;
        {
            SeamScope scope;
            LookUp::install(c.delayMs, c.nameResult, c.addressResult);
            r = connectTo(fresh, pair, c.connectType, 0);
        }
        EXPECT_EQ(LookUp::calls.load(), 1);
        if (!fails) {
            EXPECT_EQ(r.rc, 0) << std::hex << r.err.code;
            EXPECT_EQ(r.side, 0);
            TAV::ErrCode e;
            EXPECT_EQ(fresh.disconnect(e), 0);
            continue;
        }
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err.code, own(10)) << std::hex << r.err.code;
        // The order of the records: the side connected, then the login's
        // failure, then connect's.
        const std::vector<EventRecord> events = capture.events();
        auto indexOf = [&](const std::string &function, const std::string &start) {
            for (size_t k = 0; k < events.size(); ++k) {
                const std::string &line = events[k].line;
                if (line.find("FUNC=TAV::MTL::TavMsAccess::" + function + ",") !=
                        std::string::npos &&
                    messageOf(line).compare(0, start.size(), start) == 0) {
                    return long(k);
                }
            }
            return -1L;
        };
        const long login = indexOf("_TavMs_authentication", "");
        const long gaveUp = indexOf("connect", "_TavMs_authentication()");
        ASSERT_GE(login, 0);
        EXPECT_LT(login, gaveUp);
        if (c.connectType == 0) {
            const long sideConnected = indexOf("connect", "connect() WaitForMultipleObjects()");
            ASSERT_GE(sideConnected, 0);
            EXPECT_LT(sideConnected, login);
        }
        EXPECT_EQ(TavMsAccessTest::connectStat(fresh), 0);
        expectReleased();
    }
}

// A side the backend could not even try (no descriptor or event for the
// connect's wait) is the library's failure, code 10, with a report naming
// the call that failed; a side that can be had is still used.
TEST_F(Connect, SideThatCouldNotBeTriedIsCode10) {
    struct Case {
        const char *what;
        unsigned char connectType, maintenanceType;
        bool onlyX;      // only X lacks the resource, else both sides do
        bool yAnswers;   // a peer on Y plays a login that keeps Y
    };
    const Case cases[] = {
        {"both sides at once", 0, 0, false, false},
        {"one side", 1, 0, false, false},
        {"X untried, Y refuses", 0, 0, true, false},
        {"X untried, Y answers", 0, 0, true, true},
    };
    const std::string named = std::string(p::connectResourceCall) + " WSAGLE=24";
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        const SidePair pair = sidesForCurrentTest(int(i) + 1);
        std::unique_ptr<ScriptedPeer> y;
        if (c.yAnswers) {
            y.reset(new ScriptedPeer(pair.yText()));
            Script s;
            s.login(0x61, 0x55);
            y->addScript(s);
        }
        resetCounts();
        capture.clear();
        TAV::MTL::TavMsAccess fresh(testGuid());
        ConnectResult r;
        {
            SeamScope scope;
            NoResource::install(c.onlyX ? p::kSystem.hostToNet32(pair.x) : 0);
            r = connectTo(fresh, pair, c.connectType, c.maintenanceType);
        }
        bool reported = false;
        for (const EventRecord &e : capture.events()) {
            reported = reported || messageOf(e.line) == named;
        }
        EXPECT_TRUE(reported) << "no report names " << named;
        if (c.yAnswers) {
            EXPECT_EQ(r.rc, 0) << std::hex << r.err.code;
            EXPECT_EQ(r.side, 1);
            TAV::ErrCode e;
            EXPECT_EQ(fresh.disconnect(e), 0);
        } else {
            EXPECT_EQ(r.rc, -1);
            EXPECT_EQ(r.err.code, own(10)) << std::hex << r.err.code;
        }
        expectReleased();
    }
}

TEST_F(Connect, SocketLibraryStartFailingKeepsTheArguments) {
    static std::atomic<int> cleanupCalls{0};
    p::sys.netStartup = [](TAV::MTL::TavMsWsaData *) { return -1; };
    p::sys.netCleanup = [] {
        ++cleanupCalls;
        return p::kSystem.netCleanup();
    };
    ConnectResult r = connectTo(*access, sides, 0, 0, tune(5));
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err.code, own(10)) << std::hex << r.err.code;
    EXPECT_EQ(TavMsAccessTest::tune(*access).recvTimeout, 5u);
    EXPECT_EQ(books().socketsOpened.load(), 0);
    EXPECT_EQ(cleanupCalls.load(), 0);
}

} // namespace
