// The simulator's faults drive the library into its documented failures.
#include <string.h>

#include <chrono>

#include "sim_fixture.h"

using namespace tavtest;
using namespace TAV::R01::App;

namespace {
tavsim::Fault fault(tavsim::Fault::Kind kind, const std::string &text) {
    tavsim::Fault f;
    std::string error;
    EXPECT_TRUE(tavsim::parseFault(kind, text, f, error)) << error;
    return f;
}

bool holdsDefault(const _TavConfig &cfg) {
    const char text[] = "tavms-sim default configuration";
    return memcmp(cfg.bytes, text, sizeof text) == 0;
}
} // namespace

class SimFault : public SimTest {};

TEST_F(SimFault, AnswersToGetConfig) {
    using K = tavsim::Fault;
    struct Case {
        const char *what;
        std::vector<tavsim::Fault> faults;
        size_t pieces;
        int rc;
        unsigned long long code;
    } cases[] = {
        {"stall", {fault(K::kStall, "getConfig")}, 0, -1, own(3)},
        {"close in the middle", {fault(K::kCloseMid, "getConfig")}, 0, -1, own(16)},
        {"body one byte long", {fault(K::kBadSize, "12")}, 0, -1, own(10)},
        {"server code 2", {fault(K::kFail, "getConfig:2")}, 0, -1, own(15)},
        {"late but in time", {fault(K::kDelay, "getConfig:300")}, 0, 0, kOk},
        {"in small pieces", {}, 100, 0, kOk},
        {"other command's fault", {fault(K::kStall, "setConfig")}, 0, 0, kOk},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        config.faults = c.faults;
        config.pieceSize = c.pieces;
        startSim();
        TAV::MTL::TavMsAccess access(testGuid());
        ConnectResult r = connectTo(access, sides, 0, 0, tune(1));
        ASSERT_EQ(r.rc, 0) << std::hex << r.err.code;
        _TavConfig cfg;
        memset(cfg.bytes, 0xEE, sizeof cfg.bytes);
        int word = 0, cs = 0;
        TAV::ErrCode err;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(access.getConfig(cfg, word, cs, err), c.rc);
        EXPECT_EQ(err.code, c.code);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        // A server code still delivers the record; a broken answer does not.
        bool delivered = c.rc == 0 || c.code == own(15);
        EXPECT_EQ(holdsDefault(cfg), delivered);
        sim.reset();
    }
}

TEST_F(SimFault, LoginFaultsFailTheConnect) {
    using K = tavsim::Fault;
    struct Case {
        const char *what;
        tavsim::Fault fault;
        int connectStatus;
        unsigned long long code;
    } cases[] = {
        {"login refused", fault(K::kFail, "login:1"), 1, own(1)},
        {"login stalled", fault(K::kStall, "login"), 0, own(3)},
        {"login cut off", fault(K::kCloseMid, "login"), 0, own(16)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        config.faults = {c.fault};
        startSim();
        TAV::MTL::TavMsAccess access(testGuid());
        ConnectResult r = connectTo(access, sides, 1, 0, tune(1));
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err.code, c.code);
        EXPECT_EQ(r.connectStatus, c.connectStatus);
        sim.reset();
    }
}

TEST_F(SimFault, DeadSideLeavesTheOtherOne) {
    config.serve = tavsim::kSideY;
    config.statusX = 0x61;
    config.statusY = 0x55;
    startSim();
    TAV::MTL::TavMsAccess access(testGuid());
    ConnectResult both = connectTo(access, sides, 0, 0);
    ASSERT_EQ(both.rc, 0) << std::hex << both.err.code;
    EXPECT_EQ(both.side, 1);
    EXPECT_EQ(access.disconnect(both.err), 0);

    ConnectResult xOnly = connectTo(access, sides, 1, 0);
    EXPECT_EQ(xOnly.rc, -1);
    EXPECT_EQ(xOnly.err.code, own(4));
}

TEST_F(SimFault, FaultsTouchOnlyTheSideNamed) {
    config.faults = {fault(tavsim::Fault::kFail, "all:2")};
    config.faultSides = tavsim::kSideY;
    startSim();
    TAV::MTL::TavMsAccess access(testGuid());
    ConnectResult r = connectTo(access, sides, 1, 0);
    ASSERT_EQ(r.rc, 0) << std::hex << r.err.code;
    EXPECT_EQ(access.disconnect(r.err), 0);
    r = connectTo(access, sides, 1, 1);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err.code, own(15));
}

TEST(SimFaultParsing, RejectsMalformedFaults) {
    struct Case {
        tavsim::Fault::Kind kind;
        const char *text;
        bool ok;
        int command;
    } cases[] = {
        {tavsim::Fault::kFail, "getConfig:0x1e", true, 12},
        {tavsim::Fault::kDelay, "206:50", true, 206},
        {tavsim::Fault::kStall, "all", true, -1},
        {tavsim::Fault::kFail, "getConfig", false, 0},
        {tavsim::Fault::kStall, "getConfig:3", false, 0},
        {tavsim::Fault::kFail, "noSuchCall:3", false, 0},
        {tavsim::Fault::kDelay, "12:soon", false, 0},
    };
    for (const Case &c : cases) {
        tavsim::Fault f;
        std::string error;
        EXPECT_EQ(tavsim::parseFault(c.kind, c.text, f, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(f.command, c.command) << c.text;
        }
    }
}
