// The access object: its state after construction, the null-pointer check,
// freeData, the call frame around a request, and destruction.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <utility>

#include "access_test.h"
#include "seam.h"
#include "session.h"

using TAV::MTL::TavMsAccess;
using TAV::MTL::TavMsAccessTest;
using namespace tavtest;
namespace p = tavms::platform;

namespace {

// Counters the seam replacements below write into; reset by each test.
struct Calls {
    int semaphoreWaits = 0;
    int semaphoreReleases = 0;
    int semaphoreCloses = 0;
    void *closedHandle = nullptr;
    int frees = 0;
    void *freedBlock = nullptr;
};
// At file level because the replacements are lambdas without captures and have nowhere else to
// count.
Calls calls;

// Zeroes the counters and wraps three semaphore services. The wrappers forward to kSystem, so the
// semaphore is really taken and given back; forwarding to sys would call the wrapper itself again
// without end. Nothing is saved here, so the caller needs a SeamScope around it.
void countSemaphoreCalls() {
    calls = Calls();
    p::sys.semaphoreWait = [](void *s) {
        ++calls.semaphoreWaits;
        return p::kSystem.semaphoreWait(s);
    };
    p::sys.semaphoreRelease = [](void *s) {
        ++calls.semaphoreReleases;
        return p::kSystem.semaphoreRelease(s);
    };
    p::sys.semaphoreClose = [](void *s) {
        ++calls.semaphoreCloses;
        calls.closedHandle = s;
        p::kSystem.semaphoreClose(s);
    };
}

} // namespace

TEST(AccessObject, ConstructorLeavesANotConnectedObjectAndReportsNothing) {
    // Declared before the install because it carries a SeamScope of its own, which puts the table
    // back at the end of the test.
    ReportCapture capture;
    countingSeam::install();
    TavMsAccess access(testGuid());
    EXPECT_EQ(TavMsAccessTest::connectStat(access), 0);
    EXPECT_EQ(TavMsAccessTest::socket(access), p::kInvalidSocket);
    EXPECT_NE(TavMsAccessTest::semaphore(access), nullptr);
    EXPECT_EQ(TavMsAccessTest::clientWord(access), 0);
    EXPECT_EQ(TavMsAccessTest::tailWord(access), 0);
    const TAV::R01::App::TAVMTLTUNEPARAM &t = TavMsAccessTest::tune(access);
    // The bitwise OR is zero only when all four timeouts are.
    EXPECT_EQ(t.sendTimeout | t.recvTimeout | t.dividedSendTimeout | t.dividedRecvTimeout, 0u);
    int key[4];
    TavMsAccessTest::connectData(access, key);
    EXPECT_EQ(key[0] | key[1] | key[2] | key[3], 0);
    const _GUID guid = testGuid();
    EXPECT_EQ(0, memcmp(&TavMsAccessTest::clientID(access), &guid, sizeof guid));
    EXPECT_EQ(capture.count(), 0u);
    // Constructing the object must not start the network library.
    EXPECT_EQ(countingSeam::books().netStarts, 0);
}

class NullCheck : public ::testing::Test {
protected:
    NullCheck() : access(testGuid()) {}
    // 99 pointers that are not null, then whatever `tail` holds.
    template <size_t... I>
    int check99(int *paramNum, void *tail, std::index_sequence<I...>) {
        // The index values are unused; the length of the sequence sets how many non-null pointers
        // precede tail. With 98 indices, tail is the 99th pointer.
        return TavMsAccessTest::chkParamNullRaw(access, paramNum,
                                                pointerFor(I)...,
                                                tail);
    }
    void *pointerFor(size_t) { return &dummy; }
    int dummy = 0;
    int other = 0;
    TavMsAccess access;
};

// The check counts its pointers from 2, so a null in first place is reported as 2 and in second
// place as 3. With two nulls the earlier one wins, and a passing list sets the number to 0.
TEST_F(NullCheck, NumbersTheFirstNullPointerFromTwo) {
    struct Case {
        void *first;
        void *second;
        int rc;
        int paramNum;
    } cases[] = {
        {&dummy, &other, 0, 0},
        {nullptr, &other, -1, 2},
        {&dummy, nullptr, -1, 3},
        {nullptr, nullptr, -1, 2},
    };
    for (const Case &c : cases) {
        // A new capture for each case, so that the counts below start from zero.
        ReportCapture capture;
        int paramNum = -5;
        EXPECT_EQ(TavMsAccessTest::chkParamNull(access, &paramNum, c.first, c.second), c.rc);
        EXPECT_EQ(paramNum, c.paramNum);
        if (c.rc == 0) {
            EXPECT_EQ(capture.count(), 0u);
            continue;
        }
        auto lines = capture.linesOf("_TavMs_chkParamNull");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(messageOf(lines[0]), "va_arg( p, void* ) is NULL.");
        // The check's own record carries code 0, not the code of a request.
        EXPECT_EQ(codeOf(lines[0]), 0u);
        EXPECT_EQ(capture.count(), 1u);
    }
    // A list of a single pointer ends properly too.
    int paramNum = -5;
    EXPECT_EQ(TavMsAccessTest::chkParamNull(access, &paramNum, &dummy), 0);
    EXPECT_EQ(paramNum, 0);
}

// Tracing is switched on here to show that a passing check writes one trace line and no event
// record.
TEST_F(NullCheck, PassingEndMarkerWritesATraceOnly) {
    ReportCapture capture(true);
    int paramNum = -5;
    EXPECT_EQ(TavMsAccessTest::chkParamNull(access, &paramNum, &dummy), 0);
    EXPECT_EQ(capture.count(), 0u);
    EXPECT_EQ(capture.traces().size(), 1u);
}

TEST_F(NullCheck, StopsAfter99PointersWithoutReadingThe100th) {
    ReportCapture capture;
    int paramNum = -5;
    // The end marker as 99th pointer is still found.
    EXPECT_EQ(check99(&paramNum, TavMsAccessTest::paramListEnd(access),
                      std::make_index_sequence<98>()),
              0);
    EXPECT_EQ(paramNum, 0);
    // As 100th argument it is never read: the check gives up first.
    EXPECT_EQ(check99(&paramNum, TavMsAccessTest::paramListEnd(access),
                      std::make_index_sequence<99>()),
              -1);
    // The 99 pointers have the numbers 2 to 100, so the count stands at 101 when the check gives
    // up.
    EXPECT_EQ(paramNum, 101);
    auto lines = capture.linesOf("_TavMs_chkParamNull");
    // Both calls share this capture, so a single line also shows that the first, passing call
    // wrote none.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(messageOf(lines[0]), "Param check failed.");
    EXPECT_EQ(codeOf(lines[0]), 0u);
}

// Counts what goes through memFree. seam is declared first: it saves the table before the
// constructor body changes it and, as members are destroyed in reverse order, restores it after
// access is gone.
class FreeData : public ::testing::Test {
protected:
    FreeData() : access(testGuid()) {
        calls = Calls();
        p::sys.memFree = [](void *block) {
            ++calls.frees;
            calls.freedBlock = block;
            // Still frees the block, so the tests do not leak.
            p::kSystem.memFree(block);
        };
    }
    SeamScope seam;
    TavMsAccess access;
    TAV::ErrCode err{};
};

// A successful call frees the block once and sets the caller's pointer to null. That null is what
// turns a repeated call into a refusal instead of a double free.
TEST_F(FreeData, ReleasesTheBufferAndClearsThePointer) {
    ReportCapture capture;
    // Allocated through the platform table, to match the memFree that will release it.
    void *block = p::sys.memAlloc(64);
    ASSERT_NE(block, nullptr);
    void *data = block;
    // A stale code, so that kOk afterwards proves the call wrote it.
    err.code = own(3);
    EXPECT_EQ(access.freeData(&data, err), 0);
    EXPECT_EQ(err.code, kOk);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(calls.frees, 1);
    EXPECT_EQ(calls.freedBlock, block);
    EXPECT_EQ(capture.count(), 0u);

    // The pointer now holds null: a second call is refused.
    EXPECT_EQ(access.freeData(&data, err), -1);
    EXPECT_EQ(err.code, own(1));
    EXPECT_EQ(calls.frees, 1);
}

// Covers both levels of null: a valid pointer to a null buffer, and no pointer at all. Both must
// be refused before anything is freed.
TEST_F(FreeData, RefusesANullBufferOrANullPointerWithCode1) {
    void *nullBuffer = nullptr;
    void **cases[] = {&nullBuffer, nullptr};
    for (void **data : cases) {
        ReportCapture capture(true);
        err.code = own(3);
        EXPECT_EQ(access.freeData(data, err), -1);
        EXPECT_EQ(err.code, own(1));
        // The counter is not reset between the cases, so 0 holds for both of them.
        EXPECT_EQ(calls.frees, 0);
        auto lines = capture.linesOf("freeData");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(messageOf(lines[0]), "");
        EXPECT_EQ(codeOf(lines[0]), own(1));
        if (data != nullptr) {
            // The check's own numbering: the buffer is its second argument.
            auto traces = capture.traces();
            ASSERT_FALSE(traces.empty());
            EXPECT_NE(traces.back().find("NULL ParamNum=[2]"), std::string::npos)
                << traces.back();
        }
    }
}

// The frame's own failures, request by request: the code, the one error
// record under the request with its frame message, and what is left alone.
namespace {

using Request = int (*)(TavMsAccess &, int &, TAV::ErrCode &);

// A request together with the messages its own error record carries when the frame around it
// fails. The texts differ from request to request, so they are listed rather than derived.
struct FrameCase {
    const char *name;
    Request call;
    const char *noSemaphore;
    const char *waitFailed;
    const char *releaseFailed;
};

// This and the next three adapters give the requests one signature, so that a table can hold them.
// Connection status and error code go back to the test; the other outputs are dropped.
int callGetConfig(TavMsAccess &a, int &status, TAV::ErrCode &err) {
    TAV::R01::App::_TavConfig config;
    int word = 0;
    return a.getConfig(config, word, status, err);
}
int callStartBackup(TavMsAccess &a, int &status, TAV::ErrCode &err) {
    _GUID id;
    return a.startBackupGuestOS(id, status, err);
}
int callCancelBackup(TavMsAccess &a, int &status, TAV::ErrCode &err) {
    return a.cancelBackupGuestOS(testGuid(), status, err);
}
int callStartSaveServerLog(TavMsAccess &a, int &status, TAV::ErrCode &err) {
    _GUID id;
    return a.startSaveServerLog(id, status, err);
}

const FrameCase kFrameCases[] = {
    {"getConfig", callGetConfig, "", "", ""},
    {"startBackupGuestOS", callStartBackup, "NULL == _hSem", "WaitForSingleObject()",
     "ReleaseSemaphore()"},
    {"cancelBackupGuestOS", callCancelBackup, "", "", "ReleaseSemaphore()"},
    {"startSaveServerLog", callStartSaveServerLog, "NULL == _hSem", "", ""},
};

// The lines of the event records of type `type` that `function` wrote.
std::vector<std::string> errorLinesOf(const ReportCapture &capture,
                                      const std::string &function) {
    std::vector<std::string> lines;
    for (const EventRecord &e : capture.events()) {
        // Only records of type 1 count, so the size checks below ignore others under the same
        // name. The class prefix is added here, so function must come without it.
        if (e.type == 1 && functionOf(e.line) == "TAV::MTL::TavMsAccess::" + function) {
            lines.push_back(e.line);
        }
    }
    return lines;
}

} // namespace

// Without a handle the frame must stop before waiting, releasing or running the request.
TEST(CallFrame, MissingSemaphoreFailsWithCode10BeforeAnythingElse) {
    for (const FrameCase &c : kFrameCases) {
        // Made anew for each case, so the replacements of one do not reach the next.
        SeamScope seam;
        // Set before the object is built, because the constructor opens the semaphore and keeps
        // the handle.
        p::sys.semaphoreOpen = [](const char *) -> void * { return nullptr; };
        countSemaphoreCalls();
        TavMsAccess access(testGuid());
        ReportCapture capture;
        int connectStatus = -9;
        TAV::ErrCode err{};
        EXPECT_EQ(c.call(access, connectStatus, err), -1) << c.name;
        EXPECT_EQ(err.code, own(10)) << c.name;
        // Still the preset value: the connection status is not written when the frame fails this
        // early.
        EXPECT_EQ(connectStatus, -9) << c.name;
        EXPECT_EQ(calls.semaphoreWaits + calls.semaphoreReleases, 0) << c.name;
        auto lines = errorLinesOf(capture, c.name);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(messageOf(lines[0]), c.noSemaphore) << c.name;
        EXPECT_EQ(codeOf(lines[0]), own(10)) << c.name;
    }
}

// A wait that failed took nothing. Releasing all the same would raise the semaphore's count and
// let two holders in at once, hence the check for zero releases.
TEST(CallFrame, FailedWaitFailsWithCode10AndReleasesNothing) {
    for (const FrameCase &c : kFrameCases) {
        SeamScope seam;
        countSemaphoreCalls();
        TavMsAccess access(testGuid());
        // Replaces the counting wrapper for the wait; the wrapper for the release stays in place.
        p::sys.semaphoreWait = [](void *) { return -1; };
        ReportCapture capture;
        int connectStatus = -9;
        TAV::ErrCode err{};
        EXPECT_EQ(c.call(access, connectStatus, err), -1) << c.name;
        EXPECT_EQ(err.code, own(10)) << c.name;
        EXPECT_EQ(connectStatus, -9) << c.name;
        EXPECT_EQ(calls.semaphoreReleases, 0) << c.name;
        auto lines = errorLinesOf(capture, c.name);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(messageOf(lines[0]), c.waitFailed) << c.name;
    }
}

// Pins the layout of a whole report line, where the other tests compare single fields.
TEST(CallFrame, FailedWaitLineOfGetConfigIsComplete) {
    SeamScope seam;
    TavMsAccess access(testGuid());
    p::sys.semaphoreWait = [](void *) { return -1; };
    ReportCapture capture;
    int connectStatus = -9;
    TAV::ErrCode err{};
    EXPECT_EQ(callGetConfig(access, connectStatus, err), -1);
    auto lines = errorLinesOf(capture, "getConfig");
    ASSERT_EQ(lines.size(), 1u);
    const std::string &line = lines[0];
    const std::string middle = ", , FUNC=TAV::MTL::TavMsAccess::getConfig, LINE=";
    // The part before the function field must be exactly 23 characters long.
    ASSERT_EQ(line.find(middle), 23u) << line;
    // own(10) is 0x8000005400000000 + 10, printed as 16 lower-case hex digits ending in 0a.
    EXPECT_NE(line.find(", ErrorCode=0x800000540000000a, , FILE=libTavMtlComm\r\n"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
}

// Here the frame succeeds and the exchange inside it fails, as the object was never connected. The
// semaphore has been taken by then and must be given back on this failure path too.
TEST(CallFrame, RequestOnAFreshObjectFailsWithCode16AndReleasesTheSemaphore) {
    for (const FrameCase &c : kFrameCases) {
        SeamScope seam;
        countSemaphoreCalls();
        countingSeam::install();
        // Set after countingSeam::install(), so that this replacement is the one in force.
        p::sys.socketSend = [](p::Socket, const void *, size_t) -> long {
            // ADD_FAILURE does not return, so it can be used in a function with a return value,
            // where a fatal assertion would not compile.
            ADD_FAILURE() << "nothing may be sent";
            return -1;
        };
        TavMsAccess access(testGuid());
        ReportCapture capture;
        int connectStatus = -9;
        TAV::ErrCode err{};
        EXPECT_EQ(c.call(access, connectStatus, err), -1) << c.name;
        EXPECT_EQ(err.code, own(16)) << c.name;
        // Unlike a failure of the frame, a failed exchange does write the connection status.
        EXPECT_EQ(connectStatus, 1) << c.name;
        EXPECT_EQ(calls.semaphoreWaits, 1) << c.name;
        EXPECT_EQ(calls.semaphoreReleases, 1) << c.name;
        auto lines = errorLinesOf(capture, c.name);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        // The failure is reported at three levels: the request names _TavMs_commonSndRcv(), which
        // in turn names _TavMs_SetConnectStat(), which writes a record of its own.
        EXPECT_EQ(messageOf(lines[0]), "_TavMs_commonSndRcv()") << c.name;
        EXPECT_TRUE(capture.has(1, "_TavMs_commonSndRcv", "_TavMs_SetConnectStat()"));
        EXPECT_TRUE(capture.has(1, "_TavMs_SetConnectStat", ""));
        EXPECT_EQ(countingSeam::books().netStarts, 0);
    }
}

// Every check of a request's arguments runs inside the frame: the
// semaphore is taken once and given back once, whichever check refuses,
// and nothing reaches the network.
TEST(CallFrame, RefusedArgumentsReleaseTheSemaphoreOnce) {
    namespace App = TAV::R01::App;
    using Call = std::function<int(TavMsAccess &, int &, TAV::ErrCode &)>;
    // Static, so the lambdas below can use these without capturing them. The cases share them as
    // plain arguments and outputs.
    static App::_TavConfig config;
    static App::_TavDomain domain;
    static App::_TavAccount account;
    static App::_TavCurrentDomain domains[2];
    static App::_TavAccount *accounts;
    static void *chunk;
    static TAV::ErrCode sideCodes[2];
    static App::_TavDivideRequestStatus status;
    static bool flag;
    static int count, word;
    // 0x80000000 is 2^31, one more than the largest signed 32-bit value, 2147483647.
    const App::_TavDivideRequestStatus tooLarge = {0x80000000ULL, 1, 1};
    const struct {
        const char *name;
        Call call;
    } cases[] = {
        {"setConfig null codes", [](TavMsAccess &a, int &cs, TAV::ErrCode &e) {
             return a.setConfig(config, 1, 0, flag, cs, nullptr, e); }},
        {"setConfig mode 2", [](TavMsAccess &a, int &cs, TAV::ErrCode &e) {
             return a.setConfig(config, 1, 2, flag, cs, sideCodes, e); }},
        {"getCurrentDomain null records", [](TavMsAccess &a, int &cs, TAV::ErrCode &e) {
             return a.getCurrentDomain(flag, nullptr, cs, sideCodes, e); }},
        {"getCurrentDomain null codes", [](TavMsAccess &a, int &cs, TAV::ErrCode &e) {
             return a.getCurrentDomain(flag, domains, cs, nullptr, e); }},
        {"setDomain null codes", [](TavMsAccess &a, int &cs, TAV::ErrCode &e) {
             return a.setDomain(domain, flag, nullptr, cs, e); }},
        {"getAccounts null name", [](TavMsAccess &a, int &cs, TAV::ErrCode &e) {
             return a.getAccounts(0, nullptr, 0, count, &accounts, cs, e); }},
        {"getAccounts selector 2", [](TavMsAccess &a, int &cs, TAV::ErrCode &e) {
             return a.getAccounts(2, "name", 1, count, &accounts, cs, e); }},
        {"getAccounts selector value 3", [](TavMsAccess &a, int &cs, TAV::ErrCode &e) {
             return a.getAccounts(1, "name", 3, count, &accounts, cs, e); }},
        {"getAllGroups null list", [](TavMsAccess &a, int &cs, TAV::ErrCode &e) {
             return a.getAllGroups(count, nullptr, cs, e); }},
        {"setAccount kind 0", [](TavMsAccess &a, int &cs, TAV::ErrCode &e) {
             return a.setAccount(0, flag, account, sideCodes, cs, e); }},
        {"setAccount kind 5", [](TavMsAccess &a, int &cs, TAV::ErrCode &e) {
             return a.setAccount(5, flag, account, sideCodes, cs, e); }},
        {"nextBackupGuestOS null chunk", [](TavMsAccess &a, int &cs, TAV::ErrCode &e) {
             return a.nextBackupGuestOS(testGuid(), status, word, nullptr, cs, e); }},
        {"nextSaveServerLog null codes", [](TavMsAccess &a, int &cs, TAV::ErrCode &e) {
             return a.nextSaveServerLog(testGuid(), flag, status, word, &chunk, nullptr,
                                        cs, e); }},
        {"nextRestoreGuestOS null chunk", [](TavMsAccess &a, int &cs, TAV::ErrCode &e) {
             return a.nextRestoreGuestOS(testGuid(), status, word, 0, 0, nullptr, cs, e); }},
        {"nextRestoreGuestOS 2 GiB", [tooLarge](TavMsAccess &a, int &cs, TAV::ErrCode &e) {
             // tooLarge is an automatic variable, so unlike the statics it has to be captured; the
             // lambda holds a copy.
             return a.nextRestoreGuestOS(testGuid(), tooLarge, word, 0, 0, &word, cs, e); }},
    };
    for (const auto &c : cases) {
        // Adds the case's name to any failure reported in this pass of the loop.
        SCOPED_TRACE(c.name);
        SeamScope seam;
        countSemaphoreCalls();
        countingSeam::install();
        TavMsAccess access(testGuid());
        int connectStatus = -9;
        TAV::ErrCode err{};
        EXPECT_EQ(c.call(access, connectStatus, err), -1);
        // A request with good arguments on an unconnected object fails with code 16 and sets the
        // status to 1. Code 1 and an untouched status therefore show that the arguments are
        // checked before the connection.
        EXPECT_EQ(err.code, own(1));
        EXPECT_EQ(connectStatus, -9);
        EXPECT_EQ(calls.semaphoreWaits, 1);
        EXPECT_EQ(calls.semaphoreReleases, 1);
        EXPECT_EQ(countingSeam::books().netStarts, 0);
    }
}

// A failed release after a successful exchange: code 10 unless the request
// already failed, and the outputs written all the same.
class FrameRelease : public SessionTest {};

TEST_F(FrameRelease, FailedReleaseAfterTheExchangeFailsWithCode10) {
    Script s;
    // The answers are used in the order of the calls: the first serves startBackupGuestOS, the
    // second, with server error 2, serves getConfig.
    s.answer(203, {});
    s.answer(12, pattern(1592), 0x0000000000000002ULL);
    connectX(s);
    // Opened after connecting, so the counters cover the two requests and not the login.
    SeamScope seam;
    countSemaphoreCalls();
    p::sys.semaphoreRelease = [](void *semaphore) {
        ++calls.semaphoreReleases;
        // Really releases the semaphore and only then reports failure; otherwise the second
        // request would wait on it for good.
        p::kSystem.semaphoreRelease(semaphore);
        return -1;
    };
    {
        ReportCapture capture;
        _GUID id;
        // Zeroed first, so that a match with the id sent shows it was written.
        memset(&id, 0, sizeof id);
        EXPECT_EQ(access->startBackupGuestOS(id, connectStatus, err), -1);
        EXPECT_EQ(err.code, own(10));
        EXPECT_EQ(connectStatus, 3);
        auto reqs = requests();
        ASSERT_EQ(reqs.size(), 1u);
        const RequestId sent = reqs[0].requestId();
        EXPECT_EQ(0, memcmp(&id, sent.data(), 16)) << "the transfer id is written";
        auto lines = errorLinesOf(capture, "startBackupGuestOS");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(messageOf(lines[0]), "ReleaseSemaphore()");
    }
    {
        // A server failure already held stays the result.
        TAV::R01::App::_TavConfig config;
        int word = 0;
        EXPECT_EQ(access->getConfig(config, word, connectStatus, err), -1);
        // Both the server's error and the release failed here. The earlier failure is kept: code
        // 15, not 10.
        EXPECT_EQ(err.code, own(15));
        // The word is read from bytes 1584 to 1587 of the body. pattern() gives the same bytes for
        // the same size, so it can be rebuilt here, and the temporary lives until the comparison
        // is done.
        EXPECT_EQ(word, int(le32(&pattern(1592)[1584])));
    }
    // One release for each of the two requests.
    EXPECT_EQ(calls.semaphoreReleases, 2);
}

TEST_F(FrameRelease, DestructorDisconnectsAndClosesTheSemaphoreHandle) {
    SeamScope seam;
    // Installed before connecting, so the network start made by the connect is in the books when
    // the destructor has to balance it.
    countingSeam::install();
    countSemaphoreCalls();
    connectX(Script());
    // Read now, as the object is gone by the time the closed handle is compared.
    void *handle = TavMsAccessTest::semaphore(*access);
    {
        ReportCapture capture;
        access.reset();
        EXPECT_EQ(capture.count(), 0u) << "a clean disconnect reports nothing";
    }
    // Shows from the peer's side that the destructor closed the connection.
    EXPECT_TRUE(peerX->waitClosed(0, kCloseLimit));
    EXPECT_EQ(countingSeam::books().netEnds, countingSeam::books().netStarts);
    EXPECT_EQ(calls.semaphoreCloses, 1);
    EXPECT_EQ(calls.closedHandle, handle);
}

// With no connection to end, the destructor has just the semaphore handle to give up: it takes no
// semaphore, ends no network use and reports nothing.
TEST(AccessObject, DestroyingAFreshObjectOnlyClosesItsHandle) {
    SeamScope seam;
    countingSeam::install();
    countSemaphoreCalls();
    ReportCapture capture;
    void *handle = nullptr;
    {
        TavMsAccess access(testGuid());
        // Copied out while the object lives; the closing brace then runs the destructor under
        // test.
        handle = TavMsAccessTest::semaphore(access);
    }
    EXPECT_EQ(calls.semaphoreCloses, 1);
    EXPECT_EQ(calls.closedHandle, handle);
    EXPECT_EQ(calls.semaphoreWaits, 0);
    EXPECT_EQ(countingSeam::books().netEnds, 0);
    EXPECT_EQ(capture.count(), 0u);
}
