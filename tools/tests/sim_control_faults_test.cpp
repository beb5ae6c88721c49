// Faults added and removed through the control calls at run time: their
// counts, the sides they play on, the network faults as the library sees
// them, and the seeded jitter that repeats itself.
#include <set>
#include <vector>

#include "sim_control_fixture.h"

using namespace tavtest;
using namespace TAV::R01::App;
using nlohmann::json;

TEST_F(SimControl, FaultAddedAtRunTimeRemovesItselfAfterItsCount) {
    startSim();
    ASSERT_EQ(connectTo(access, sides, 0, 0).rc, 0);
    json fault = call("POST", "/faults",
                      {{"kind", "fail"}, {"command", "getConfig"}, {"code", 7}, {"count", 2}}, 201);
    EXPECT_EQ(call("GET", "/faults")["faults"].size(), 1u);
    EXPECT_EQ(getConfig(access), -1);
    EXPECT_EQ(getConfig(access), -1);
    EXPECT_EQ(call("GET", "/faults")["faults"].size(), 0u);
    EXPECT_EQ(getConfig(access), 0) << std::hex << err.code;
    json answers = call("GET", "/journal?command=getConfig");
    std::vector<json> faults;
    for (const json &e : answers["entries"]) {
        faults.push_back(e["answer"]["faults"]);
    }
    EXPECT_EQ(faults, (std::vector<json>{{"fail"}, {"fail"}, json::array()}));
    EXPECT_EQ(answers["entries"][0]["answer"]["code"], 7);

    // One that stays until removed, and on the other side only.
    fault = call("POST", "/faults", {{"kind", "fail"}, {"command", "all"}, {"code", 7},
                                     {"side", "y"}}, 201);
    EXPECT_EQ(getConfig(access), 0);
    call("DELETE", "/faults/" + std::to_string(fault["id"].get<int>()));
    call("DELETE", "/faults/" + std::to_string(fault["id"].get<int>()), nullptr, 404);
}

// The network faults, on the answers or on the requests, as the library
// sees them on its next call.
TEST_F(SimControl, NetworkFaultsOnAnswersAndRequests) {
    struct Case {
        json fault;
        bool answered;
    } cases[] = {
        {{{"kind", "latency"}, {"delayMs", 30}, {"jitterMs", 10}}, true},
        {{{"kind", "latency"}, {"delayMs", 30}, {"direction", "requests"}}, true},
        {{{"kind", "bandwidth"}, {"bytesPerSecond", 20000}}, true},
        {{{"kind", "bandwidth"}, {"bytesPerSecond", 20000}, {"direction", "requests"}}, true},
        {{{"kind", "slowClose"}, {"delayMs", 20}}, true},
        {{{"kind", "limitData"}, {"bytes", 1000}}, false},  // the login's answer took 648
        {{{"kind", "limitData"}, {"bytes", 650}, {"direction", "requests"}}, false},  // login 636
        {{{"kind", "timeout"}, {"delayMs", 50}}, false},
        {{{"kind", "timeout"}, {"delayMs", 50}, {"direction", "requests"}}, false},
        {{{"kind", "reset"}}, false},
        {{{"kind", "reset"}, {"delayMs", 10}, {"direction", "requests"}}, false},
        {{{"kind", "reset"}, {"probability", 0}}, true},
    };
    startSim();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault.dump());
        TAV::MTL::TavMsAccess a(testGuid());
        ASSERT_EQ(connectTo(a, sides, 1, 0).rc, 0);
        json fault = c.fault;
        fault["command"] = "getConfig";
        call("POST", "/faults", fault, 201);
        EXPECT_EQ(getConfig(a) == 0, c.answered) << std::hex << err.code;
        a.disconnect(err);
        call("DELETE", "/faults");
    }
}

// A latency with jitter and a probability, at a fixed seed, plays on the
// same answers with the same delays in two runs; the journal says each.
TEST_F(SimControl, SeededJitterRepeatsItsDelays) {
    std::vector<json> runs[2];
    for (std::vector<json> &delays : runs) {
        startSim();
        ASSERT_EQ(connectTo(access, sides, 1, 0).rc, 0);
        call("POST", "/faults", {{"kind", "latency"}, {"command", "getConfig"}, {"delayMs", 10},
                                 {"jitterMs", 8}, {"probability", 0.7}, {"seed", 42}}, 201);
        for (int i = 0; i < 12; ++i) {
            ASSERT_EQ(getConfig(access), 0);
        }
        access.disconnect(err);
        const json entries = call("GET", "/journal?command=getConfig")["entries"];
        for (const json &e : entries) {
            delays.push_back(e["answer"].value("delayMs", json(nullptr)));
        }
        sim.reset();
    }
    EXPECT_EQ(runs[0], runs[1]);
    std::set<json> seen(runs[0].begin(), runs[0].end());
    EXPECT_GT(seen.size(), 2u) << "no jitter";
    EXPECT_TRUE(seen.count(nullptr)) << "played on every answer at 0.7";
    for (const json &d : runs[0]) {
        EXPECT_TRUE(d.is_null() || (d >= 2 && d <= 18)) << d;
    }
}
