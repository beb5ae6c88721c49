// The reset call, after the sides, words and faults have all been changed.
#include "sim_control_fixture.h"

using namespace tavtest;
using namespace TAV::R01::App;
using nlohmann::json;

// Changes the words, a side, the faults and the configuration, then expects the reset to answer
// with the state read right after start-up. The start-up fault is on getPingResult, which the test
// never calls, so it disturbs nothing.
TEST_F(SimControl, ResetGoesBackToTheStartUpState) {
    config.faults.resize(1);
    config.faults[0].kind = tavsim::Fault::kFail;
    config.faults[0].command = tavsim::kGetPingResult;
    config.faults[0].errorCode = 7;
    startSim();
    json initial = call("GET", "/state");
    ASSERT_EQ(connectTo(access, sides, 1, 0).rc, 0);
    _TavConfig record{};
    bool flag = false;
    TAV::ErrCode codes[2];
    ASSERT_EQ(access.setConfig(record, 3, 1, flag, cs, codes, err), 0);
    call("PUT", "/words", {{"clientWord", 9}, {"tailWord", "0x10"}});
    call("PUT", "/sides/y", {{"mode", "refusing"}});
    call("DELETE", "/faults");
    call("POST", "/faults", {{"kind", "stall"}}, 201);
    access.disconnect(err);

    json after = call("POST", "/reset");
    // Both are left out because they follow the traffic: a disconnect's close may reach the
    // simulator only after the reset has answered.
    for (json *s : {&initial, &after}) {
        s->erase("journal");
        for (json &side : (*s)["sides"]) side.erase("connections");
    }
    EXPECT_EQ(after, initial);
    EXPECT_EQ(connectTo(access, sides, 0, 0).rc, 0) << "Y listens again";
    EXPECT_EQ(call("GET", "/faults")["faults"][0]["code"], 7);
}
