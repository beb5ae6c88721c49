// Ending the connection and re-establishing it with the remembered
// arguments, with the check of the words the server hands back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "access_test.h"
#include "seam.h"
#include "session.h"

using TAV::MTL::TavMsAccessTest;
using namespace tavtest;
namespace p = tavms::platform;

namespace {

// Every call of the socket close and the socket library end, successful or
// not.
struct Calls {
    // The hooks below capture nothing, so the counts have to live in static storage.
    static std::atomic<int> closes, cleanups;
    // Restarts both counts, then replaces the two services with wrappers. Each wrapper counts
    // before it forwards, so a failing call is counted too, and the caller still gets the real
    // result.
    static void install() {
        closes = cleanups = 0;
        p::sys.socketClose = [](p::Socket s) {
            ++closes;
            return p::kSystem.socketClose(s);
        };
        p::sys.netCleanup = [] {
            ++cleanups;
            return p::kSystem.netCleanup();
        };
    }
};
std::atomic<int> Calls::closes{0}, Calls::cleanups{0};

// The outputs of one reconnect. They start at -9, a value no test here expects, so a word that was
// not written cannot pass for a reported one.
struct Words {
    int side = -9;
    int clientWord = -9;
    int connectStatus = -9;
    int tailWord = -9;
    TAV::ErrCode err{};
};

class Disconnect : public SessionTest {
protected:
    // Reads the object's own state, where 1 is connected and 0 is not. The connectStatus the calls
    // report uses other numbers: here 3 while connected, 1 after a disconnect and 2 after a word
    // mismatch.
    bool connected() { return TavMsAccessTest::connectStat(*access) == 1; }

    int reconnect(Words &w) {
        return access->reconnect(w.side, w.clientWord, w.connectStatus,
                                 w.tailWord, w.err);
    }
    // Reads the configuration; the status it reports through connectStatus.
    int getConfig(int &status, TAV::ErrCode &e) {
        // The contents are dropped: the callers only want to know whether a request gets through
        // and with what status.
        TAV::R01::App::_TavConfig config;
        int word = 0;
        return access->getConfig(config, word, status, e);
    }

    ReportCapture capture;
};

// ---------------------------------------------------------------------------

TEST_F(Disconnect, FreshObjectIsNotConnected) {
    // Nothing was opened, so a close or library end counted here would act on something the object
    // does not own.
    Calls::install();
    EXPECT_EQ(access->disconnect(err), -1);
    EXPECT_EQ(err.code, own(4)) << std::hex << err.code;
    EXPECT_TRUE(capture.has(1, "disconnect", ""));
    EXPECT_EQ(Calls::closes.load(), 0);
    EXPECT_EQ(Calls::cleanups.load(), 0);
}

TEST_F(Disconnect, SecondDisconnectFindsNothingToEnd) {
    // Goes in before the connect, so that the library start made there is counted as well.
    countingSeam::install();
    connectX(Script());
    EXPECT_EQ(access->disconnect(err), 0) << std::hex << err.code;
    EXPECT_EQ(err.code, kOk);
    EXPECT_FALSE(connected());
    // The closed handle is not kept: the system may hand it out again.
    EXPECT_EQ(TavMsAccessTest::socket(*access), p::kInvalidSocket);
    // Seen from the peer's end: the connection itself is gone, not just the handle in the object.
    EXPECT_TRUE(peerX->waitClosed(0, kCloseLimit));
    EXPECT_EQ(countingSeam::books().netStarts.load(), 1);
    EXPECT_EQ(countingSeam::books().netEnds.load(), 1);

    // The repeat fails like a disconnect of a fresh object and must not end the library again,
    // which keeps one end for one start.
    EXPECT_EQ(access->disconnect(err), -1);
    EXPECT_EQ(err.code, own(4)) << std::hex << err.code;
    EXPECT_EQ(countingSeam::books().netEnds.load(), 1);
}

// A failing close or socket-library end does not stop the disconnect; the
// first failure's code is the one kept.
TEST_F(Disconnect, FailuresOnTheWayStillDisconnect) {
    struct Case {
        bool closeFails;
        bool cleanupFails;
        unsigned long long code;
    };
    // Alone, a failed close gives own(10) and a failed library end own(4). With both failing,
    // own(10) shows that the close comes first and that the later failure does not overwrite its
    // code.
    const Case cases[] = {{true, false, own(10)}, {false, true, own(4)},
                          {true, true, own(10)}};
    for (size_t i = 0; i < 3; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(i);
        const SidePair pair = sidesForCurrentTest(int(i) + 1);
        ScriptedPeer x(pair.xText());
        Script s;
        s.login(0x55, 0x45);
        x.addScript(s);
        TAV::MTL::TavMsAccess fresh(testGuid());
        ConnectResult r = connectTo(fresh, pair, 1, 0);
        ASSERT_EQ(r.rc, 0) << std::hex << r.err.code;
        // The capture lives through all three passes; without this, the second pass would also
        // count the two disconnect lines of the first.
        capture.clear();
        // The failing hooks go in only after the connect has succeeded, so they cannot spoil the
        // setup.
        SeamScope scope;
        // The real service still runs, so nothing is left open.
        if (c.closeFails) {
            p::sys.socketClose = [](p::Socket s) {
                p::kSystem.socketClose(s);
                return -1;
            };
        }
        if (c.cleanupFails) {
            p::sys.netCleanup = [] {
                p::kSystem.netCleanup();
                return -1;
            };
        }
        TAV::ErrCode e;
        EXPECT_EQ(fresh.disconnect(e), -1);
        EXPECT_EQ(e.code, c.code) << std::hex << e.code;
        EXPECT_EQ(TavMsAccessTest::connectStat(fresh), 0);
        EXPECT_EQ(TavMsAccessTest::socket(fresh), p::kInvalidSocket);
        // One report per failed step, then the closing one.
        const size_t failedSteps = size_t(c.closeFails) + size_t(c.cleanupFails);
        // One failing step gives 1 + 1 = 2 lines, both failing give 2 + 1 = 3.
        EXPECT_EQ(capture.linesOf("disconnect").size(), failedSteps + 1);
        EXPECT_TRUE(x.waitClosed(0, kCloseLimit));
    }
}

// Without a usable semaphore the object still ends not connected; its
// connection is closed rather than left open for good.
TEST_F(Disconnect, WithoutTheSemaphoreTheConnectionIsStillClosed) {
    const bool missingSemaphore[] = {true, false};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(missingSemaphore[i] ? "no semaphore" : "wait failed");
        const SidePair pair = sidesForCurrentTest(int(i) + 10);
        ScriptedPeer x(pair.xText());
        x.addScript(Script().login(0x55, 0x45));
        TAV::MTL::TavMsAccess fresh(testGuid());
        countingSeam::install();
        ASSERT_EQ(connectTo(fresh, pair, 1, 0).rc, 0);
        SeamScope scope;
        // The accessor gives access to the member itself, and the first case overwrites it with
        // null. The handle is kept here and put back at the end of the pass, before the object is
        // destroyed, or it would be lost.
        void *semaphore = TavMsAccessTest::semaphore(fresh);
        if (missingSemaphore[i]) {
            TavMsAccessTest::semaphore(fresh) = nullptr;
        } else {
            p::sys.semaphoreWait = [](void *) { return -1; };
        }
        TAV::ErrCode e;
        EXPECT_EQ(fresh.disconnect(e), -1);
        EXPECT_EQ(e.code, own(10)) << std::hex << e.code;
        EXPECT_EQ(TavMsAccessTest::connectStat(fresh), 0);
        EXPECT_TRUE(x.waitClosed(0, kCloseLimit)) << "the connection was left open";
        // Ending the library must not depend on the semaphore either: each start still has its
        // end.
        EXPECT_EQ(countingSeam::books().netEnds.load(), countingSeam::books().netStarts.load());
        TavMsAccessTest::semaphore(fresh) = semaphore;
    }
}

TEST_F(Disconnect, ReconnectOfANeverConnectedObjectFailsInConnect) {
    countingSeam::install();
    startPeers(true);
    Words w;
    EXPECT_EQ(reconnect(w), -1);
    EXPECT_EQ(w.err.code, own(1)) << std::hex << w.err.code;
    std::vector<std::string> messages;
    for (const std::string &line : capture.linesOf("reconnect")) {
        messages.push_back(messageOf(line));
    }
    // The order matters: the disconnect fails because there is nothing to end, reconnect carries
    // on regardless, and the connect then fails with own(1), the code that is returned.
    EXPECT_EQ(messages, (std::vector<std::string>{"disconnect()", "connect()"}));
    // The connect gives up before it starts the socket library or reaches either peer.
    EXPECT_EQ(countingSeam::books().netStarts.load(), 0);
    EXPECT_EQ(peerX->connections() + peerY->connections(), 0u);
}

// The second connection must hand back the words of the first.
TEST_F(Disconnect, ReconnectComparesTheReturnedWords) {
    struct Case {
        uint32_t clientWord;
        uint32_t tailWord;
        int rc;
        unsigned long long code;
    };
    // The first login brings 0x100 and 0x200; each row holds the words of the second. In the last
    // row both differ and the code is own(13), so the client word is checked before the tail word.
    const Case cases[] = {
        {0x100, 0x200, 0, kOk},
        {0x101, 0x200, -1, own(13)},
        {0x100, 0x201, -1, own(14)},
        {0x101, 0x201, -1, own(13)},
    };
    for (size_t i = 0; i < 4; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(i);
        // Installed anew in each pass, which expects exactly two starts and two ends of its own.
        countingSeam::install();
        const SidePair pair = sidesForCurrentTest(int(i) + 1);
        ScriptedPeer x(pair.xText());
        Script first;
        first.login(0x55, 0x45, 0x100, 0x200);
        x.addScript(first);
        Script second;
        second.login(0x55, 0x45, c.clientWord, c.tailWord);
        x.addScript(second);
        TAV::MTL::TavMsAccess fresh(testGuid());
        ConnectResult r = connectTo(fresh, pair, 1, 0);
        ASSERT_EQ(r.rc, 0) << std::hex << r.err.code;

        Words w;
        EXPECT_EQ(fresh.reconnect(w.side, w.clientWord, w.connectStatus,
                                  w.tailWord, w.err),
                  c.rc);
        EXPECT_EQ(w.err.code, c.code) << std::hex << w.err.code;
        // The new words are handed out even when the comparison fails, so the caller can see what
        // the server sent.
        EXPECT_EQ(uint32_t(w.clientWord), c.clientWord);
        EXPECT_EQ(uint32_t(w.tailWord), c.tailWord);
        EXPECT_TRUE(x.waitClosed(0, kCloseLimit));
        ASSERT_EQ(x.connections(), 2u);
        // After a match the connection is up and the test has to end it. After a mismatch
        // reconnect has already closed it, so both branches reach the same closed state and counts
        // below.
        if (c.rc == 0) {
            EXPECT_EQ(w.connectStatus, 3);
            EXPECT_EQ(TavMsAccessTest::connectStat(fresh), 1);
            TAV::ErrCode e;
            EXPECT_EQ(fresh.disconnect(e), 0);
        } else {
            EXPECT_EQ(w.connectStatus, 2);
            EXPECT_EQ(TavMsAccessTest::connectStat(fresh), 0);
        }
        EXPECT_TRUE(x.waitClosed(1, kCloseLimit));
        EXPECT_EQ(countingSeam::books().netStarts.load(), 2);
        EXPECT_EQ(countingSeam::books().netEnds.load(), 2);
    }
}

// A connect the server refused leaves no words to compare: the retry that
// succeeds stands, whatever client word it brings.
TEST_F(Disconnect, ReconnectAfterARefusedLoginSucceeds) {
    startPeers();
    Script refused;
    refused.login(0x55, 0x45, 0x99, 0x42, 4);
    peerX->addScript(refused);
    Script accepted;
    accepted.login(0x55, 0x45, 0x99, 0x42);
    accepted.answer(12, pattern(1592));
    peerX->addScript(accepted);

    ConnectResult r = connectTo(*access, sides, 1, 0);
    ASSERT_EQ(r.rc, -1);
    ASSERT_TRUE(capture.has(1, "connect", "Connection Failed."));
    Words w;
    EXPECT_EQ(reconnect(w), 0) << std::hex << w.err.code;
    EXPECT_EQ(w.err.code, kOk);
    EXPECT_EQ(w.clientWord, 0x99);
    EXPECT_EQ(w.tailWord, 0x42);
    EXPECT_EQ(w.connectStatus, 3);
    // The refused login left nothing to disconnect. That failure is reported, but neither the
    // result nor the code of the successful reconnect keeps it.
    EXPECT_TRUE(capture.has(1, "reconnect", "disconnect()"));
    EXPECT_TRUE(connected());
    int status = -9;
    TAV::ErrCode e;
    EXPECT_EQ(getConfig(status, e), 0) << std::hex << e.code;
    // The login and the configuration request, both on the second connection.
    EXPECT_EQ(peerX->messagesOf(1).size(), 2u);
}

// Requests run on the chosen side's socket while connected, are refused
// after disconnect, and run on the new connection after reconnect.
TEST_F(Disconnect, RequestsFollowTheConnection) {
    // Only this peer is started, and it gets the same script twice: once for the first connection,
    // once for the reconnect.
    peerY.reset(new ScriptedPeer(sides.yText()));
    Script s;
    s.login(0x61, 0x45, 7, 8);
    s.answer(12, pattern(1592));
    peerY->addScript(s);
    peerY->addScript(s);
    ConnectResult r = connectTo(*access, sides, 0, 0);
    ASSERT_EQ(r.rc, 0) << std::hex << r.err.code;
    ASSERT_EQ(r.side, 1);

    int status = -9;
    EXPECT_EQ(getConfig(status, err), 0) << std::hex << err.code;
    EXPECT_EQ(status, 3);
    ASSERT_EQ(peerY->messagesOf(0).size(), 2u);
    EXPECT_EQ(peerY->messagesOf(0)[1].commandType(), 12);

    ASSERT_EQ(access->disconnect(err), 0);
    // Reset before each further request, so the 3 from the last one cannot pass for a new report.
    status = -9;
    EXPECT_EQ(getConfig(status, err), -1);
    EXPECT_EQ(err.code, own(16)) << std::hex << err.code;
    EXPECT_EQ(status, 1);

    Words w;
    ASSERT_EQ(reconnect(w), 0) << std::hex << w.err.code;
    EXPECT_EQ(w.side, 1);
    status = -9;
    EXPECT_EQ(getConfig(status, err), 0) << std::hex << err.code;
    EXPECT_EQ(status, 3);
    EXPECT_EQ(peerY->messagesOf(1).size(), 2u);
    // Still the login and the first request: the refused request sent nothing, and the last one
    // did not go to the old connection.
    EXPECT_EQ(peerY->messagesOf(0).size(), 2u);
}

} // namespace
