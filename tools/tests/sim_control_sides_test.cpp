// A side's mode and status changed through the control calls while the
// library is connected: where the next connect lands, and what becomes of
// the connections already open.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "sim_control_fixture.h"

using namespace tavtest;
using namespace TAV::R01::App;
using nlohmann::json;

namespace {
constexpr uint32_t kActive = 0x55;
constexpr uint32_t kStandby = 0x23;
} // namespace

TEST_F(SimControl, FailoverInTwoCallsMovesTheNextConnectToY) {
    startSim();
    ConnectResult r = connectTo(access, sides, 0, 0);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.side, 0);
    call("PUT", "/sides/x", {{"status", "0x23"}});
    call("PUT", "/sides/y", {{"status", kActive}});
    // The connection open on X is kept and goes on serving.
    EXPECT_EQ(getConfig(access), 0) << std::hex << err.code;
    for (int i = 0; i < 2; ++i) {
        r = reconnect(access);
        ASSERT_EQ(r.rc, 0) << std::hex << r.err.code;
        EXPECT_EQ(r.side, 1);
        EXPECT_EQ(uint32_t(r.pcStatus[0]), kStandby);
        EXPECT_EQ(uint32_t(r.pcStatus[1]), kActive);
    }
    json state = call("GET", "/state");
    EXPECT_EQ(state["sides"][0]["status"], kStandby);
    EXPECT_EQ(state["sides"][1]["status"], kActive);
    EXPECT_EQ(connectionsSettledAt(1, 1), 1);
}

// A side turned refusing answers the next connect as --dead does; one
// turned blackholed as a side that never answers a login does. The
// connects are to X alone, where the side's failure shows: with both
// sides, the other side takes over.
TEST_F(SimControl, SideChangedWhileConnectedActsAsTheStartUpOptions) {
    struct Case {
        const char *mode;
        void (*startUp)(tavsim::SimConfig &);
    } cases[] = {
        {"refusing", [](tavsim::SimConfig &c) { c.serve = tavsim::kSideY; }},
        {"blackholed",
         [](tavsim::SimConfig &c) {
             tavsim::Fault stall;
             std::string error;
             ASSERT_TRUE(tavsim::parseFault(tavsim::Fault::kStall, "login", stall, error));
             c.faults = {stall};
             c.faultSides = tavsim::kSideX;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        tavsim::SimConfig plain = config;
        c.startUp(config);
        startSim();
        TAV::MTL::TavMsAccess fresh(testGuid());
        ConnectResult expected = connectTo(fresh, sides, 1, 0, tune(1));
        EXPECT_EQ(expected.rc, -1);
        fresh.disconnect(err);
        sim.reset();

        config = plain;
        startSim();
        ASSERT_EQ(connectTo(access, sides, 0, 0).rc, 0);
        json side = call("PUT", "/sides/x", {{"mode", c.mode}});
        EXPECT_EQ(side["mode"], c.mode);
        EXPECT_EQ(side["listening"], std::string(c.mode) == "blackholed");
        EXPECT_EQ(getConfig(access), 0) << "the open connection is kept";
        access.disconnect(err);
        ConnectResult got = connectTo(access, sides, 1, 0, tune(1));
        EXPECT_EQ(got.rc, expected.rc);
        EXPECT_EQ(got.err.code, expected.err.code);
        EXPECT_EQ(got.side, expected.side);
        EXPECT_EQ(got.connectStatus, expected.connectStatus);
        access.disconnect(err);
        sim.reset();
    }
}

// A hung X (blackholed: it accepts and never answers) leaves a healthy Y to
// every dual-side connect and reconnect, whichever side connects first.
TEST_F(SimControl, HungXLeavesTheConnectionToY) {
    config.statusX = 0x23;
    config.statusY = 0x55;
    startSim();
    call("PUT", "/sides/x", {{"mode", "blackholed"}});
    constexpr int kRuns = 20;
    int onY = 0;
    for (int i = 0; i < kRuns; ++i) {
        ConnectResult r;
        if (i % 2 == 0) {
            r = connectTo(access, sides, 0, 0, tune(1));
        } else {
            r.rc = access.reconnect(r.side, r.clientWord, r.connectStatus, r.tailWord, r.err);
        }
        EXPECT_EQ(r.rc, 0) << i << ": " << std::hex << r.err.code;
        onY += r.rc == 0 && r.side == 1 ? 1 : 0;
        if (i % 2 == 1) {
            access.disconnect(err);
        }
    }
    EXPECT_EQ(onY, kRuns);
}

// What a side's change does to the connection a tool has open on it.
TEST_F(SimControl, OpenConnectionsClosedResetOrStalled) {
    struct Case {
        json change;
        bool answered;
    } cases[] = {
        {{{"connections", "closed"}}, false},
        {{{"connections", "reset"}}, false},
        {{{"mode", "down"}}, false},  // a PC switched off resets them
        {{{"connections", "stalled"}}, false},
        {{{"connections", "kept"}}, true},
    };
    startSim();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.change.dump());
        TAV::MTL::TavMsAccess a(testGuid());
        ASSERT_EQ(connectTo(a, sides, 1, 0, tune(1)).rc, 0);  // X alone
        call("PUT", "/sides/x", c.change);
        EXPECT_EQ(getConfig(a) == 0, c.answered) << std::hex << err.code;
        a.disconnect(err);
        call("PUT", "/sides/x", {{"mode", "up"}});
    }
    // A connection changed while its thread waited for the next request
    // journals that request unanswered; one changed before its thread got
    // back to waiting (after the login's answer went out) drops it unread.
    // Which of the two happens is the machine's timing; either way only
    // the kept one was answered.
    const json journal = call("GET", "/journal?command=getConfig");
    std::vector<bool> answered;
    for (const json &e : journal["entries"]) {
        answered.push_back(!e["answer"].is_null());
    }
    ASSERT_GE(answered.size(), 1u);
    EXPECT_EQ(std::count(answered.begin(), answered.end(), true), 1);
    EXPECT_TRUE(answered.back());
}

// A dropping side holds its address and answers no connection attempt: a
// connect to it neither completes nor is refused while the test looks, and
// a connect to both sides lands on the healthy Y.
TEST_F(SimControl, DroppingSideLeavesConnectsWaitingAndYServes) {
    startSim();
    call("PUT", "/words", {{"statusX", kStandby}, {"statusY", kActive}});
    json side = call("PUT", "/sides/x", {{"mode", "dropping"}});
    EXPECT_EQ(side["mode"], "dropping");
    EXPECT_EQ(side["listening"], false);
    sockaddr_in x{};
    x.sin_family = AF_INET;
    x.sin_port = htons(config.port);
    inet_pton(AF_INET, sides.xText().c_str(), &x.sin_addr);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&x), sizeof x), -1);
    EXPECT_EQ(errno, EINPROGRESS);
    pollfd p{fd, POLLOUT, 0};
    EXPECT_EQ(poll(&p, 1, 1000), 0) << "the connect was answered";
    close(fd);

    ConnectResult r = connectTo(access, sides, 0, 0, tune(2));
    EXPECT_EQ(r.rc, 0) << std::hex << r.err.code;
    EXPECT_EQ(r.side, 1);
    access.disconnect(err);
    call("PUT", "/sides/x", {{"mode", "up"}});
    EXPECT_EQ(connectTo(access, sides, 1, 0).rc, 0) << "X serves again";
}
