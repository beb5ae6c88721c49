// Failure injection over every exported call, the way SQLite proves its
// out-of-memory handling: for N = 1, 2, ... the Nth heap allocation (then,
// in a second loop, the Nth platform call) made during the call fails, until
// the call completes without reaching N. At every N the call must return -1
// with the code its failure stands for (or pass, where the failure is one the
// library may ignore), write an error report under its own name, leave the
// caller's outputs as documented, give back every heap block and socket, and
// leave the object usable: disconnect, connect again, and the same call
// succeeds.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>

#include "access_test.h"
#include "session.h"

using namespace tavtest;
using TAV::MTL::TavMsAccess;
using TAV::MTL::TavMsAccessTest;
namespace App = TAV::R01::App;
namespace p = tavms::platform;

namespace {

// ---------------------------------------------------------------------------
// The injector is the counting seam: it fails the Nth call of one loop's
// kind and keeps books on heap blocks, open sockets, socket library starts
// and the semaphore, so a leak shows whichever call caused it.

using Loop = CallKind;

Books &books() { return countingSeam::books(); }

std::string failedService() {
    const char *s = countingSeam::failedService();
    return s != nullptr ? s : "";
}

// ---------------------------------------------------------------------------
// What each failure stands for.

enum class Kind { kRequest, kConnect, kDisconnect, kReconnect };

constexpr unsigned long long kMayPass = 0;  // the failure may go unnoticed

// The code the call reports when `service` failed under it, or kMayPass.
unsigned long long expectedCode(Kind kind, bool bothSides, const std::string &service) {
    const bool connecting = kind == Kind::kConnect || kind == Kind::kReconnect;
    if (kind == Kind::kReconnect &&
        (service == "semaphoreWait" || service == "semaphoreRelease")) {
        // Only the disconnect within reconnect takes the semaphore, and the
        // connect that follows starts its code afresh.
        return kMayPass;
    }
    if (service == "memAlloc" || service == "socketWait" || service == "utcTime" ||
        service == "semaphoreRelease" || service == "socketOpen" ||
        service == "netStartup" || service == "hostName" ||
        service == "hostAddress" || service == "socketSetNoDelay" ||
        service == "threadStart" || service == "threadWaitAny") {
        return own(10);
    }
    if (service == "semaphoreWait") {
        return own(10);
    }
    if (service == "socketSend" || service == "socketRecv") {
        return connecting ? own(17) : own(16);
    }
    if (service == "socketConnect") {
        // With both sides, the other side may carry the connection alone.
        return bothSides ? kMayPass : own(4);
    }
    if (service == "socketClose") {
        return kind == Kind::kDisconnect ? own(10) : kMayPass;
    }
    if (service == "netCleanup") {
        return kind == Kind::kDisconnect ? own(4) : kMayPass;
    }
    // A jump of the clock fails a transfer only when bytes remain; a thread
    // wait that fails after the choice of side changes nothing.
    return kMayPass;
}

// ---------------------------------------------------------------------------
// The calls. Each runs once with outputs set to sentinels, checks what the
// caller holds afterwards and releases what was handed over.

struct Outcome {
    int rc = 0;
    TAV::ErrCode err{};
};

// Whether the failure came after the outputs were written: only the final
// release of the semaphore does.
bool late() { return failedService() == "semaphoreRelease"; }

constexpr int kSentinel = 0x5EEDC0DE;
constexpr unsigned char kFill = 0xEE;

const Bytes &configBody() { static Bytes b = pattern(1592, 3); return b; }
const Bytes &displayBody() { static Bytes b = pattern(1376, 4); return b; }
const Bytes &groupsBody() { static Bytes b = pattern(2 * 64, 5); return b; }
const Bytes &accountsPlain() { static Bytes b = pattern(2 * 328, 6); return b; }
const Bytes &chunkBytes() { static Bytes b = pattern(100, 7); return b; }
const RequestId &accountKey() {
    static RequestId k = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14, 15, 16};
    return k;
}

Bytes sideResult() {
    Bytes b(24, 0);
    b[0] = 1;
    return b;
}

Bytes chunkStatus(uint64_t size, size_t bodySize) {
    Bytes b(bodySize, 0);
    putLE64(b, 0, size);
    return b;
}

bool allFilled(const void *data, size_t size) {
    const unsigned char *b = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < size; ++i) {
        if (b[i] != kFill) {
            return false;
        }
    }
    return true;
}

// A buffer handed over must be the library's own block; it goes back with
// freeData.
void releaseHanded(TavMsAccess &access, void **buffer, void *untouched) {
    if (*buffer == untouched || *buffer == nullptr) {
        return;
    }
    EXPECT_TRUE(books().ownsBlock(*buffer)) << "a handed-over pointer the library never allocated";
    TAV::ErrCode err;
    EXPECT_EQ(access.freeData(buffer, err), 0);
}

bool sideCodesSucceed(const TAV::ErrCode *codes) {
    return codes[0].code == kOk && codes[1].code == kOk;
}

Outcome runGetConfig(TavMsAccess &a) {
    Outcome o;
    App::_TavConfig config;
    memset(&config, kFill, sizeof config);
    int word = kSentinel, status = -9;
    o.rc = a.getConfig(config, word, status, o.err);
    if (o.rc == 0 || late()) {
        EXPECT_EQ(0, memcmp(&config, configBody().data(), sizeof config));
        EXPECT_EQ(uint32_t(word), le32(&configBody()[1584]));
    } else {
        EXPECT_TRUE(allFilled(&config, sizeof config));
        EXPECT_EQ(word, kSentinel);
    }
    return o;
}

// setConfig, setDomain and setAccount share their outputs: the flag, and
// the side codes, success whether or not the answer arrived.
// setConfig writes its side codes only once it reaches the exchange; the
// other two set them first thing.
template <class Call> Outcome runSideResult(bool setFirst, Call call) {
    Outcome o;
    bool flag = false;
    TAV::ErrCode codes[2];
    codes[0].code = codes[1].code = 7;
    o.rc = call(flag, codes, o.err);
    EXPECT_EQ(flag, o.rc == 0 || late());
    if (setFirst || failedService() != "semaphoreWait") {
        EXPECT_TRUE(sideCodesSucceed(codes));
    } else {
        EXPECT_EQ(codes[0].code, 7u);
        EXPECT_EQ(codes[1].code, 7u);
    }
    return o;
}

Outcome runSetConfig(TavMsAccess &a) {
    App::_TavConfig config;
    memset(&config, 1, sizeof config);
    return runSideResult(false, [&](bool &flag, TAV::ErrCode *codes, TAV::ErrCode &err) {
        int status = -9;
        return a.setConfig(config, 0xAB, 1, flag, status, codes, err);
    });
}

Outcome runSetDomain(TavMsAccess &a) {
    App::_TavDomain domain;
    memset(&domain, 2, sizeof domain);
    return runSideResult(true, [&](bool &flag, TAV::ErrCode *codes, TAV::ErrCode &err) {
        int status = -9;
        return a.setDomain(domain, flag, codes, status, err);
    });
}

Outcome runSetAccount(TavMsAccess &a) {
    App::_TavAccount account;
    memset(&account, 3, sizeof account);
    return runSideResult(true, [&](bool &flag, TAV::ErrCode *codes, TAV::ErrCode &err) {
        int status = -9;
        return a.setAccount(1, flag, account, codes, status, err);
    });
}

Outcome runGetDisplayData(TavMsAccess &a) {
    Outcome o;
    App::_TavDisplayData data;
    memset(&data, kFill, sizeof data);
    int status = -9;
    o.rc = a.getDisplayData(data, status, o.err);
    if (o.rc == 0 || late()) {
        EXPECT_EQ(0, memcmp(&data, displayBody().data(), sizeof data));
    } else {
        EXPECT_TRUE(allFilled(&data, sizeof data));
    }
    return o;
}

Outcome runGetCurrentDomain(TavMsAccess &a) {
    Outcome o;
    App::_TavCurrentDomain domains[2];
    memset(domains, kFill, sizeof domains);
    bool flag = false;
    TAV::ErrCode codes[2];
    codes[0].code = codes[1].code = 7;
    int status = -9;
    o.rc = a.getCurrentDomain(flag, domains, status, codes, o.err);
    if (o.rc == 0) {
        EXPECT_TRUE(flag);
        EXPECT_TRUE(sideCodesSucceed(codes));
    } else {
        // Delivered only when the whole call succeeds.
        EXPECT_FALSE(flag);
        EXPECT_TRUE(allFilled(domains, sizeof domains));
        EXPECT_EQ(codes[0].code, 7u);
    }
    return o;
}

Outcome runRequestOperation(TavMsAccess &a) {
    Outcome o;
    App::_TavOperation operation;
    memset(&operation, 4, sizeof operation);
    int status = -9;
    o.rc = a.requestOperation(operation, status, o.err);
    return o;
}

// The list readers: the buffer, once its pointer is written, is the
// caller's; the count comes with it.
template <class Record, class Call>
Outcome runList(TavMsAccess &a, const Bytes &expected, Call call) {
    Outcome o;
    Record *sentinel = reinterpret_cast<Record *>(&o);
    Record *records = sentinel;
    int count = kSentinel;
    o.rc = call(count, &records, o.err);
    if (o.rc == 0 || late()) {
        EXPECT_EQ(count, int(expected.size() / sizeof(Record)));
        EXPECT_TRUE(records != sentinel && records != nullptr &&
                    memcmp(records, expected.data(), expected.size()) == 0);
    } else if (records != sentinel) {
        EXPECT_EQ(count, int(expected.size() / sizeof(Record)));
    }
    void *handed = records;
    releaseHanded(a, &handed, sentinel);
    return o;
}

Outcome runGetAccounts(TavMsAccess &a) {
    return runList<App::_TavAccount>(a, accountsPlain(), [&](int &count, App::_TavAccount **records, TAV::ErrCode &err) {
        int status = -9;
        return a.getAccounts(0, "operator", 0, count, records, status, err);
    });
}

Outcome runGetAllGroups(TavMsAccess &a) {
    return runList<App::_TavGroup>(a, groupsBody(), [&](int &count, App::_TavGroup **records, TAV::ErrCode &err) {
        int status = -9;
        return a.getAllGroups(count, records, status, err);
    });
}

template <int (TavMsAccess::*Start)(_GUID &, int &, TAV::ErrCode &)>
Outcome runStart(TavMsAccess &a) {
    Outcome o;
    _GUID id;
    memset(&id, kFill, sizeof id);
    int status = -9;
    o.rc = (a.*Start)(id, status, o.err);
    EXPECT_EQ(!allFilled(&id, sizeof id), o.rc == 0 || late());
    return o;
}

template <int (TavMsAccess::*Cancel)(_GUID, int &, TAV::ErrCode &)>
Outcome runCancel(TavMsAccess &a) {
    Outcome o;
    _GUID id;
    memset(&id, 1, sizeof id);
    int status = -9;
    o.rc = (a.*Cancel)(id, status, o.err);
    return o;
}

// A download chunk: the pointer stays, turns null (no buffer) or holds the
// caller's buffer, which must go back whatever the result.
void checkChunk(TavMsAccess &a, const Outcome &o, void *chunk,
                void *sentinel) {
    if (o.rc == 0 || late()) {
        EXPECT_TRUE(chunk != sentinel && chunk != nullptr &&
                    memcmp(chunk, chunkBytes().data(), chunkBytes().size()) == 0);
    }
    releaseHanded(a, &chunk, sentinel);
}

Outcome runNextBackup(TavMsAccess &a) {
    Outcome o;
    App::_TavDivideRequestStatus status;
    memset(&status, kFill, sizeof status);
    void *sentinel = &o;
    void *chunk = sentinel;
    int word = kSentinel, connectStatus = -9;
    _GUID id;
    memset(&id, 1, sizeof id);
    o.rc = a.nextBackupGuestOS(id, status, word, &chunk, connectStatus, o.err);
    if (chunk != sentinel) {
        EXPECT_EQ(status.size, chunkBytes().size());
    }
    checkChunk(a, o, chunk, sentinel);
    return o;
}

Outcome runNextLog(TavMsAccess &a) {
    Outcome o;
    App::_TavDivideRequestStatus status;
    memset(&status, kFill, sizeof status);
    void *sentinel = &o;
    void *chunk = sentinel;
    bool flag = false;
    TAV::ErrCode codes[2];
    int word = kSentinel, connectStatus = -9;
    _GUID id;
    memset(&id, 1, sizeof id);
    o.rc = a.nextSaveServerLog(id, flag, status, word, &chunk, codes, connectStatus, o.err);
    EXPECT_TRUE(sideCodesSucceed(codes));
    if (chunk != sentinel) {
        EXPECT_EQ(status.size, chunkBytes().size());
    }
    checkChunk(a, o, chunk, sentinel);
    return o;
}

Outcome runNextRestore(TavMsAccess &a) {
    Outcome o;
    App::_TavDivideRequestStatus status = {chunkBytes().size(), 1, 1};
    int word = kSentinel, connectStatus = -9;
    _GUID id;
    memset(&id, 1, sizeof id);
    o.rc = a.nextRestoreGuestOS(id, status, word, 5, 6, chunkBytes().data(),
                                connectStatus, o.err);
    EXPECT_EQ(word == 0x01020304, o.rc == 0 || late());
    return o;
}

// ---------------------------------------------------------------------------
// The connection calls run on a session that `connectFirst` prepared.

ConnectResult connectOneSide(TavMsAccess &a, const SidePair &sides) {
    return connectTo(a, sides, 1, 0, tune(1));
}

ConnectResult connectBothSides(TavMsAccess &a, const SidePair &sides) {
    return connectTo(a, sides, 0, 0, tune(1));
}

Outcome fromConnect(const ConnectResult &r) {
    Outcome o;
    o.rc = r.rc;
    o.err = r.err;
    return o;
}

// ---------------------------------------------------------------------------
// The table of cases.

struct CallCase {
    const char *name;  // the member name, as reports give it
    Kind kind;
    bool bothSides;    // connect both sides (worker threads) instead of X
    // What the server answers after the login, once per connection.
    std::function<Script()> answers;
    // Runs the call on a connected object (for kConnect: on one that is not).
    std::function<Outcome(TavMsAccess &, const SidePair &)> run;
};

Script answer(uint8_t command, const Bytes &body) {
    Script s;
    s.answer(command, body);
    return s;
}

Script accountsAnswer() {
    ResponseHeader h;
    h.commandType = 16;
    h.dataSize = uint32_t(accountsPlain().size());
    h.requestId = accountKey();
    Bytes wire = header(h);
    Bytes encoded = xorWith(accountsPlain(), accountKey());
    wire.insert(wire.end(), encoded.begin(), encoded.end());
    Script s;
    s.readMessage().send(wire);
    return s;
}

Script chunkAnswer(uint8_t command, size_t bodySize) {
    Bytes wire = response(command, chunkStatus(chunkBytes().size(), bodySize));
    wire.insert(wire.end(), chunkBytes().begin(), chunkBytes().end());
    Script s;
    s.readMessage().send(wire);
    return s;
}

Bytes restoreWord() {
    Bytes b(4, 0);
    putLE32(b, 0, 0x01020304);
    return b;
}

Bytes currentDomainBody() {
    Bytes b = pattern(552, 8);
    b[528] = 1;
    memset(&b[536], 0, 16);
    return b;
}

// A request case: the call runs on the connection of the case's own script.
template <class Run> CallCase request(const char *name, std::function<Script()> answers, Run run) {
    return CallCase{name, Kind::kRequest, false, answers,
                    [run](TavMsAccess &a, const SidePair &) {
                        return run(a);
                    }};
}

std::vector<CallCase> cases() {
    auto config = [] { return answer(12, configBody()); };
    return {
        request("getConfig", config, runGetConfig),
        request("setConfig", [] { return answer(13, sideResult()); }, runSetConfig),
        request("getDisplayData", [] { return answer(11, displayBody()); }, runGetDisplayData),
        request("getCurrentDomain", [] { return answer(21, currentDomainBody()); }, runGetCurrentDomain),
        request("setDomain", [] { return answer(15, sideResult()); }, runSetDomain),
        request("requestOperation", [] { return answer(20, Bytes()); }, runRequestOperation),
        request("getAccounts", accountsAnswer, runGetAccounts),
        request("getAllGroups", [] { return answer(18, groupsBody()); }, runGetAllGroups),
        request("setAccount", [] { return answer(17, sideResult()); }, runSetAccount),
        request("startBackupGuestOS", [] { return answer(203, Bytes()); },
                runStart<&TavMsAccess::startBackupGuestOS>),
        request("nextBackupGuestOS", [] { return chunkAnswer(206, 24); }, runNextBackup),
        request("cancelBackupGuestOS", [] { return answer(206, Bytes(24, 0)); },
                runCancel<&TavMsAccess::cancelBackupGuestOS>),
        request("startRestoreGuestOS", [] { return answer(202, Bytes()); },
                runStart<&TavMsAccess::startRestoreGuestOS>),
        request("nextRestoreGuestOS", [] { return answer(205, restoreWord()); }, runNextRestore),
        request("cancelRestoreGuestOS", [] { return answer(205, Bytes(4, 0)); },
                runCancel<&TavMsAccess::cancelRestoreGuestOS>),
        request("startSaveServerLog", [] { return answer(201, Bytes()); },
                runStart<&TavMsAccess::startSaveServerLog>),
        request("nextSaveServerLog", [] { return chunkAnswer(204, 48); }, runNextLog),
        request("cancelSaveServerLog", [] { return answer(204, Bytes(48, 0)); },
                runCancel<&TavMsAccess::cancelSaveServerLog>),
        CallCase{"connect", Kind::kConnect, false, config,
                 [](TavMsAccess &a, const SidePair &sides) {
                     return fromConnect(connectOneSide(a, sides));
                 }},
        CallCase{"connect", Kind::kConnect, true, config,
                 [](TavMsAccess &a, const SidePair &sides) {
                     return fromConnect(connectBothSides(a, sides));
                 }},
        CallCase{"disconnect", Kind::kDisconnect, false, config,
                 [](TavMsAccess &a, const SidePair &) {
                     Outcome o;
                     o.rc = a.disconnect(o.err);
                     // Every path through disconnect leaves it not connected.
                     EXPECT_EQ(TavMsAccessTest::connectStat(a), 0);
                     return o;
                 }},
        CallCase{"reconnect", Kind::kReconnect, false, config,
                 [](TavMsAccess &a, const SidePair &) {
                     Outcome o;
                     int side = -9, clientWord = -9, connectStatus = -9, tailWord = -9;
                     o.rc = a.reconnect(side, clientWord, connectStatus, tailWord, o.err);
                     return o;
                 }},
    };
}

void PrintTo(const CallCase &c, std::ostream *out) {
    *out << c.name << (c.bothSides ? " (both sides)" : "");
}

std::string caseName(const testing::TestParamInfo<CallCase> &info) {
    return std::string(info.param.name) + (info.param.bothSides ? "BothSides" : "");
}

// ---------------------------------------------------------------------------
// The loop.

class Injection : public testing::TestWithParam<CallCase> {
protected:
    void SetUp() override {
        sides_ = sidesForCurrentTest();
        countingSeam::install();
    }

    // A fresh pair of peers whose every connection plays the login and the
    // case's answers, as often as the run may connect.
    void startPeers() {
        peerY_.reset();
        peerX_.reset();
        peerX_.reset(new ScriptedPeer(sides_.xText()));
        if (GetParam().bothSides) {
            peerY_.reset(new ScriptedPeer(sides_.yText()));
        }
        for (int i = 0; i < 4; ++i) {
            Script s;
            // X alone qualifies, whichever side is asked.
            s.login(0x55, 0x61);
            Script after = GetParam().answers();
            s.steps.insert(s.steps.end(), after.steps.begin(), after.steps.end());
            peerX_->addScript(s);
            if (peerY_) {
                peerY_->addScript(s);
            }
        }
    }

    ConnectResult connectSession(TavMsAccess &a) {
        return GetParam().bothSides ? connectBothSides(a, sides_) : connectOneSide(a, sides_);
    }

    // The call once more on a fresh connection, without injection: it must
    // succeed, which shows the object survived the failure.
    void requireUsable(TavMsAccess &a) {
        const CallCase &c = GetParam();
        TAV::ErrCode err;
        a.disconnect(err);
        startPeers();
        if (c.kind != Kind::kConnect) {
            ConnectResult r = connectSession(a);
            ASSERT_EQ(r.rc, 0) << std::hex << r.err.code;
        }
        Outcome o = c.run(a, sides_);
        EXPECT_EQ(o.rc, 0) << "after the failure: " << std::hex << o.err.code;
        a.disconnect(err);
    }

    // One run with the Nth call of `loop` failing; false once the call
    // completed without reaching N.
    bool runOnce(Loop loop, long n) {
        const CallCase &c = GetParam();
        SCOPED_TRACE(std::string(loop == Loop::kHeap ? "allocation " : "platform call ") +
                     std::to_string(n));
        startPeers();
        TavMsAccess access(testGuid());
        if (c.kind != Kind::kConnect) {
            ConnectResult r = connectSession(access);
            EXPECT_EQ(r.rc, 0) << std::hex << r.err.code;
            if (r.rc != 0) {
                return false;
            }
        }
        ReportCapture capture;
        countingSeam::failNth(loop, n);
        Outcome o = c.run(access, sides_);
        countingSeam::stopFailing();
        // A semaphore left taken would hang the next request for good.
        EXPECT_EQ(books().semaphoreHeld(), 0) << "the call kept the semaphore";
        if (countingSeam::failedService() == nullptr || books().semaphoreHeld() != 0) {
            EXPECT_EQ(o.rc, 0) << std::hex << o.err.code;
            return false;
        }
        SCOPED_TRACE("failed service " + failedService());
        checkOutcome(o, capture);
        countingSeam::forgetFailure();
        requireUsable(access);
        EXPECT_EQ(books().liveBlocks(), 0u) << "heap blocks left after the run";
        EXPECT_EQ(books().socketsOpen(), 0) << "sockets left open";
        EXPECT_EQ(books().netStartsOpen(), 0) << "socket library starts never ended";
        return true;
    }

    void checkOutcome(const Outcome &o, const ReportCapture &capture) {
        const CallCase &c = GetParam();
        const unsigned long long expected =
            expectedCode(c.kind, c.bothSides, failedService());
        // A login that fails in its transfers with both sides connected
        // falls back to the other side, which may carry the connection.
        const bool otherSideMayCarry = c.bothSides && expected == own(17);
        if (expected == kMayPass) {
            if (o.rc != 0) {
                // Noticed after all: then as a transfer or a connect fails.
                EXPECT_TRUE(o.err.code == own(3) || o.err.code == own(4) ||
                            o.err.code == own(10))
                    << std::hex << o.err.code;
            }
        } else if (!(otherSideMayCarry && o.rc == 0)) {
            EXPECT_EQ(o.rc, -1);
            EXPECT_EQ(o.err.code, expected) << std::hex << o.err.code;
        }
        if (o.rc == -1) {
            bool reported = false;
            for (const std::string &line : capture.linesOf(c.name)) {
                reported = reported || codeOf(line) == o.err.code;
            }
            EXPECT_TRUE(reported) << "no error report under " << c.name;
        }
    }

    void loop(Loop kind) {
        long n = 1;
        for (; n < 400; ++n) {
            if (!runOnce(kind, n) || HasFailure()) {
                break;
            }
        }
        EXPECT_LT(n, 400) << "the call never completed";
    }

    SidePair sides_;
    std::unique_ptr<ScriptedPeer> peerX_;
    std::unique_ptr<ScriptedPeer> peerY_;
    SeamScope scope_;
};

TEST_P(Injection, EveryAllocationFailure) { loop(Loop::kHeap); }

TEST_P(Injection, EveryPlatformCallFailure) { loop(Loop::kPlatform); }

INSTANTIATE_TEST_SUITE_P(Calls, Injection, testing::ValuesIn(cases()), caseName);

} // namespace
