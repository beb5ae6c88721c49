// A matrix of network faults against the scripted peer, with T = 1 s (more
// for the cells that must succeed): for each kind of operation, each fault
// of the link gives the documented code, every readiness wait asks for the
// cell's deadline, no call hangs, and the connection recovers: the next
// request works, or a reconnect does.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <functional>
#include <string>

#include "seam.h"
#include "session.h"

using namespace tavtest;
using TAV::MTL::TavMsAccess;
namespace App = TAV::R01::App;

namespace {

constexpr unsigned kT = 1;  // the deadlines of a cell, in seconds, unless it says
constexpr int kTms = int(kT) * 1000;

struct Outcome {
    int rc = 0;
    TAV::ErrCode err{};
};

// ---------------------------------------------------------------------------
// The operations under test: each knows the server's full response to it
// and how to call it.

Bytes loginResponse() { return response(1, loginBody(0x55, 0x45)); }

Bytes chunkResponse() {
    Bytes body(24, 0);
    putLE64(body, 0, 4000);
    Bytes wire = response(206, body);
    Bytes chunk = pattern(4000, 2);
    wire.insert(wire.end(), chunk.begin(), chunk.end());
    return wire;
}

_GUID transferId() {
    _GUID g;
    memset(&g, 0x21, sizeof g);
    return g;
}

Outcome getConfig(TavMsAccess &a) {
    Outcome o;
    App::_TavConfig config;
    memset(&config, 0xEE, sizeof config);
    int word = 0, status = -9;
    o.rc = a.getConfig(config, word, status, o.err);
    if (o.rc != 0) {
        // A broken response never reaches the caller's record.
        App::_TavConfig untouched;
        memset(&untouched, 0xEE, sizeof untouched);
        EXPECT_EQ(0, memcmp(&config, &untouched, sizeof config));
    }
    return o;
}

Outcome getAllGroups(TavMsAccess &a) {
    Outcome o;
    App::_TavGroup *groups = nullptr;
    int count = 0, status = -9;
    o.rc = a.getAllGroups(count, &groups, status, o.err);
    if (groups != nullptr) {
        TAV::ErrCode err;
        EXPECT_EQ(a.freeData(reinterpret_cast<void **>(&groups), err), 0);
    }
    return o;
}

Outcome nextBackup(TavMsAccess &a) {
    Outcome o;
    App::_TavDivideRequestStatus chunkStatus;
    void *chunk = nullptr;
    int word = 0, status = -9;
    o.rc = a.nextBackupGuestOS(transferId(), chunkStatus, word, &chunk, status, o.err);
    if (chunk != nullptr) {
        // Handed over also when the chunk broke off: the caller frees it.
        TAV::ErrCode err;
        EXPECT_EQ(a.freeData(&chunk, err), 0);
    }
    return o;
}

Outcome nextRestore(TavMsAccess &a) {
    static const Bytes chunk = pattern(2000, 3);
    Outcome o;
    App::_TavDivideRequestStatus chunkStatus = {chunk.size(), 1, 2};
    int word = 0, status = -9;
    o.rc = a.nextRestoreGuestOS(transferId(), chunkStatus, word, 0, 0, chunk.data(),
                                status, o.err);
    return o;
}

struct Operation {
    const char *name;
    bool isLogin;       // the fault hits the login inside connect
    Bytes response;     // what a healthy server sends back
    std::function<Outcome(TavMsAccess &)> run;  // not used for the login
};

void PrintTo(const Operation &op, std::ostream *out) { *out << op.name; }

std::vector<Operation> operations() {
    return {
        {"Login", true, loginResponse(), nullptr},
        {"FixedBody", false, response(12, pattern(1592, 1)), getConfig},
        {"RecordList", false, response(18, pattern(4 * 64, 4)), getAllGroups},
        {"DownloadChunk", false, chunkResponse(), nextBackup},
        {"UploadChunk", false, response(205, Bytes(4, 7)), nextRestore},
    };
}

// ---------------------------------------------------------------------------
// The faults: what the server does after reading the request, and what the
// caller sees.

struct Expectation {
    unsigned long long code;  // kOk: the call succeeds
    int minMs;                // it must not give up before this
    unsigned long long alternative = 0;  // another code the system may cause
};

struct Fault {
    const char *name;
    // Plays `response` with the fault, after the request has been read.
    std::function<void(Script &, const Bytes &)> play;
    // The outcome; `connecting` for a fault in the login.
    std::function<Expectation(bool connecting)> expect;
    // The deadlines of the cell, in seconds.
    unsigned deadline = kT;
    // The library's clock stands still during the call: its deadline
    // between pieces never passes, however slowly the pieces come.
    bool clockStill = false;
};

Bytes head(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); }

// Halfway through the body, or through the header when there is no body.
size_t midBody(const Bytes &response) {
    return response.size() > 64 ? 64 + (response.size() - 64) / 2 : 32;
}

Expectation ok() { return {kOk, 0}; }
Expectation timeout() { return {own(3), kTms - 100}; }
Expectation closed() { return {own(16), 0}; }

// Cells that must succeed give the wait room for a busy machine: what
// they test is that a late or sliced answer is taken whole, not how close
// to the deadline the test's own server can play it.
constexpr unsigned kRoomyT = 5;

std::vector<Fault> faults() {
    return {
        {"LatencyBelowDeadline",
         [](Script &s, const Bytes &r) { s.sleep(kTms / 2).send(r); },
         [](bool) { return Expectation{kOk, kTms / 2 - 100}; }, kRoomyT},
        {"LatencyAboveDeadline",
         [](Script &s, const Bytes &r) { s.sleep(kTms + 600).send(r); },
         [](bool) { return timeout(); }},
        {"BandwidthWithinDeadline",
         [](Script &s, const Bytes &r) { s.send(r, 256, 10); },
         [](bool) { return ok(); }, kRoomyT},
        // Ten bytes every 300 ms: each wait succeeds, yet the header is
        // still incomplete when T has passed.
        {"BandwidthBelowDeadline",
         [](Script &s, const Bytes &r) { s.send(r, 10, 300); },
         [](bool) { return timeout(); }},
        // Slicing, not time, is under test: one receive per byte of a
        // 4 KB chunk can take longer than any deadline on a loaded machine
        // under Wine, so the clock stands still and only each wait for the
        // next byte is bounded, with room for a busy machine.
        {"OneBytePieces",
         [](Script &s, const Bytes &r) { s.send(r, 1); },
         [](bool) { return ok(); }, 10, true},
        {"SilentPeer",
         [](Script &s, const Bytes &) { s.stall(); },
         [](bool) { return timeout(); }},
        // A reset fails the receive, which while connecting is code 17;
        // some systems (Wine) report the reset as an orderly close, code 16.
        {"ConnectionReset",
         [](Script &s, const Bytes &) { s.reset(); },
         [](bool connecting) {
             return connecting ? Expectation{own(17), 0, own(16)} : Expectation{own(16), 0};
         }},
        {"CloseMidHeader",
         [](Script &s, const Bytes &r) { s.send(head(r, 30)).close(); },
         [](bool) { return closed(); }},
        {"CloseMidBody",
         [](Script &s, const Bytes &r) { s.send(head(r, midBody(r))).close(); },
         [](bool) { return closed(); }},
        // Short of the last bytes: inside the chunk of a download.
        {"CloseBeforeTheEnd",
         [](Script &s, const Bytes &r) { s.send(head(r, r.size() - 10)).close(); },
         [](bool) { return closed(); }},
        {"SlowClose",
         [](Script &s, const Bytes &r) { s.send(head(r, midBody(r))).sleep(kTms / 2).close(); },
         [](bool) { return Expectation{own(16), kTms / 2 - 100}; }},
    };
}

// ---------------------------------------------------------------------------

class FaultMatrix : public testing::TestWithParam<Operation> {
protected:
    // One cell: a fresh peer and object, the fault, then recovery.
    void cell(const Fault &fault, int salt) {
        const Operation &op = GetParam();
        SCOPED_TRACE(std::string(op.name) + " / " + fault.name);
        const SidePair sides = sidesForCurrentTest(salt);
        ScriptedPeer peer(sides.xText());
        const Expectation expected = fault.expect(op.isLogin);

        Script faulty;
        if (!op.isLogin) {
            faulty.login(0x55, 0x45);
        }
        faulty.readMessage();
        fault.play(faulty, op.response);
        if (expected.code == kOk) {
            // The connection stays in step: the next request works on it.
            faulty.readMessage().send(nextResponse());
        }
        peer.addScript(faulty);
        Script healthy;
        healthy.login(0x55, 0x45).readMessage().send(nextResponse());
        peer.addScript(healthy);

        TavMsAccess access(testGuid());
        if (!op.isLogin) {
            ConnectResult r = connectTo(access, sides, 1, 0, tune(fault.deadline));
            ASSERT_EQ(r.rc, 0) << std::hex << r.err.code;
        }
        deadline_ = fault.deadline;
        Outcome o;
        long ms = 0;
        {
            SeamScope seam;
            if (fault.clockStill) {
                ScriptedClock::install({0});
            }
            countingSeam::install();
            const auto start = std::chrono::steady_clock::now();
            o = underFault(access, sides);
            ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count());
            for (const AskedWait &w : countingSeam::books().waits()) {
                EXPECT_EQ(w.seconds, fault.deadline) << (w.forWrite ? "to send" : "to receive");
            }
        }
        EXPECT_TRUE(o.err.code == expected.code ||
                    (expected.alternative != 0 && o.err.code == expected.alternative))
            << std::hex << o.err.code;
        EXPECT_EQ(o.rc, expected.code == kOk ? 0 : -1);
        EXPECT_GE(ms, expected.minMs) << "gave up before the deadline";
        // Did not hang: the wait and the check between pieces take about
        // twice T at most, and a loaded machine or a sanitizer adds to it.
        EXPECT_LE(ms, 4 * 2 * long(fault.deadline) * 1000 + 5000)
            << "hung far beyond the deadlines";

        if (expected.code != kOk) {
            int side = -9, clientWord = -9, connectStatus = -9, tailWord = -9;
            TAV::ErrCode err;
            ASSERT_EQ(access.reconnect(side, clientWord, connectStatus, tailWord, err), 0)
                << std::hex << err.code;
        }
        Outcome next = nextRequest(access);
        EXPECT_EQ(next.rc, 0) << "after the fault: " << std::hex << next.err.code;
        TAV::ErrCode err;
        access.disconnect(err);
    }

    Outcome underFault(TavMsAccess &access, const SidePair &sides) {
        if (!GetParam().isLogin) {
            return GetParam().run(access);
        }
        ConnectResult r = connectTo(access, sides, 1, 0, tune(deadline_));
        Outcome o;
        o.rc = r.rc;
        o.err = r.err;
        return o;
    }

    // After a login, the next request is a getConfig.
    Bytes nextResponse() const {
        return GetParam().isLogin ? response(12, pattern(1592, 1)) : GetParam().response;
    }
    Outcome nextRequest(TavMsAccess &access) const {
        return GetParam().isLogin ? getConfig(access) : GetParam().run(access);
    }

    void allFaults(size_t first, size_t last) {
        std::vector<Fault> all = faults();
        for (size_t i = first; i < last && i < all.size(); ++i) {
            cell(all[i], int(i));
        }
    }

    unsigned deadline_ = kT;  // of the cell running
};

// Two halves per operation, so the slow cells run in parallel under ctest.
TEST_P(FaultMatrix, LatencyAndBandwidth) { allFaults(0, 5); }

TEST_P(FaultMatrix, SilenceResetsAndCloses) { allFaults(5, faults().size()); }

INSTANTIATE_TEST_SUITE_P(Operations, FaultMatrix, testing::ValuesIn(operations()),
                         [](const testing::TestParamInfo<Operation> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
