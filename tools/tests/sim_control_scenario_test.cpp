// Scenarios, from a file at start-up or loaded through the control calls:
// the files and steps refused, steps on a command's count, named states,
// timed steps, and a failover in the middle of a backup.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "control/scenario.h"
#include "sim_control_fixture.h"

using namespace tavtest;
using namespace TAV::R01::App;
using nlohmann::json;

// A scenario moves a backup to Y at its third chunk: the library sees the
// third chunk fail and, reconnected, Y serve the whole image; the journal
// shows the same.
TEST_F(SimControl, ScenarioMovesABackupToYAtItsThirdChunk) {
    Bytes image = pattern(5 * 1000 + 17, 3);
    writeFile("guest.img", image);
    const std::string scenario = R"({"steps": [
        {"when": {"command": "nextBackupGuestOS", "nth": 3},
         "do": [{"method": "PUT", "path": "/sides/x",
                 "body": {"status": "0x23", "connections": "reset"}},
                {"method": "PUT", "path": "/sides/y", "body": {"status": 85}}]}]})";
    writeFile("failover.json", Bytes(scenario.begin(), scenario.end()));
    config.chunkSize = 1000;
    config.scenarioFile = path("failover.json");
    startSim();
    ASSERT_EQ(connectTo(access, sides, 0, 0).rc, 0);
    Bytes first;
    std::vector<int> results = backup(access, first);
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, -1}));
    const unsigned long long failure = err.code;
    ConnectResult r = reconnect(access);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.side, 1);
    Bytes again;
    results = backup(access, again);
    EXPECT_EQ(results, std::vector<int>(7, 0));
    EXPECT_EQ(again, image);

    std::vector<std::string> seen;
    const json chunks = call("GET", "/journal?command=nextBackupGuestOS");
    for (const json &e : chunks["entries"]) {
        seen.push_back(e["side"].get<std::string>() + (e["answer"].is_null() ? "-" : "+"));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"x+", "x+", "x-", "y+", "y+", "y+", "y+", "y+", "y+"}));
    EXPECT_NE(failure, kOk);
}

TEST(SimScenarioFile, RefusedWithWhatIsWrong) {
    struct Case {
        const char *text, *problem;
    } cases[] = {
        {"{", "not JSON"},
        {R"({"stepz": []})", "unknown key 'stepz'"},
        {R"({"steps": [{"do": []}]})", "steps[0] needs either afterMs or when"},
        {R"({"steps": [{"when": {"command": "getConfig"}, "afterMs": 1, "do": []}]})",
         "either afterMs or when"},
        {R"({"steps": [{"when": {"command": "nope"}, "do": []}]})", "a known command"},
        {R"({"steps": [{"when": {"command": "login", "nth": 0}, "do": []}]})", "nth from 1"},
        {R"({"steps": [{"afterMs": -5, "do": []}]})", "afterMs is not a whole number"},
        {R"({"steps": [{"afterMs": 5, "do": [{"method": "GET", "path": "/sides/x"}]}]})",
         "no GET /sides/x"},
        {R"({"steps": [{"afterMs": 5, "do": [{"path": "/reset"}]}]})", "a method and a path"},
    };
    char pattern[] = "/tmp/tavms-scenario-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string file = dir + "/s.json";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(file) << c.text;
        tavsim::Scenario s;
        EXPECT_NE(s.load(file).find(c.problem), std::string::npos) << s.load(file);
    }
    tavsim::Scenario missing;
    EXPECT_EQ(missing.load(dir + "/none.json"), "cannot read the file");
    std::remove(file.c_str());
    rmdir(dir.c_str());
}

// A scenario's calls are checked at start as the control API checks them:
// the start fails, naming the step and the API's reason.
TEST_F(SimControl, ScenarioCallsCheckedAtStartAsTheApiChecksThem) {
    struct Case {
        const char *call, *problem;
    } cases[] = {
        {R"({"method": "PUT", "path": "/sides/x", "body": {"mode": "sideways"}})",
         "mode: not up"},
        {R"({"method": "PUT", "path": "/sides/q", "body": {"mode": "up"}})", "no side 'q'"},
        {R"({"method": "POST", "path": "/faults", "body": {"kind": "fail"}})", "fail takes code"},
        {R"({"method": "POST", "path": "/faults", "body": {"kind": "fail", "code": 4294967296}})",
         "code: more than"},
        {R"({"method": "PUT", "path": "/words", "body": {"statusZ": 1}})", "unknown field"},
        {R"({"method": "POST", "path": "/reset", "body": [1]})", "body is not an object"},
        {R"({"method": "DELETE", "path": "/faults/x1", "body": {}})", "no fault x1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        const std::string text = std::string(R"({"steps": [{"afterMs": 1, "do": [)") + c.call + "]}]}";
        writeFile("s.json", Bytes(text.begin(), text.end()));
        config.scenarioFile = path("s.json");
        try {
            startSim();
            ADD_FAILURE() << "started";
        } catch (const tavsim::FileError &e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("steps[0].do[0]"), std::string::npos) << what;
            EXPECT_NE(what.find(c.problem), std::string::npos) << what;
        }
        sim.reset();
    }
    // A well-formed step is not taken by the check.
    const std::string text =
        R"({"steps": [{"afterMs": 3600000, "do": [{"method": "PUT", "path": "/words", "body": {"clientWord": 9}}]}]})";
    writeFile("s.json", Bytes(text.begin(), text.end()));
    startSim();
    EXPECT_EQ(call("GET", "/state")["words"]["clientWord"], 1);
}

// A scenario loaded through the API: a step repeating at every second
// getConfig, re-armed by reset, gone once cleared.
TEST_F(SimControl, ScenarioLoadedThroughTheApiRepeatsAndIsReArmedByReset) {
    startSim();
    ASSERT_EQ(connectTo(access, sides, 1, 0).rc, 0);
    const json failNext = {{"method", "POST"}, {"path", "/faults"},
                           {"body", {{"kind", "fail"}, {"code", 7}, {"count", 1}}}};
    json listed = call("POST", "/scenario", {{"steps", {{{"when", {{"command", "getConfig"}, {"nth", 2}, {"every", 2}}},
                                                         {"do", {failNext}}}}}});
    EXPECT_EQ(listed["steps"].size(), 1u);
    EXPECT_EQ(listed["state"], "Started");
    std::vector<int> results;
    for (int i = 0; i < 5; ++i) results.push_back(getConfig(access));
    EXPECT_EQ(results, (std::vector<int>{0, -1, 0, -1, 0}));
    call("POST", "/reset");  // the count starts again: the next failure is the second call
    results.clear();
    for (int i = 0; i < 2; ++i) results.push_back(getConfig(access));
    EXPECT_EQ(results, (std::vector<int>{0, -1}));
    EXPECT_EQ(call("DELETE", "/scenario")["steps"].size(), 0u);
    EXPECT_EQ(getConfig(access), 0);
    EXPECT_EQ(getConfig(access), 0);

    for (const json &bad : {json{{"steps", {{{"when", {{"command", "getConfig"}, {"every", 0}}}, {"do", json::array()}}}}},
                            json{{"steps", {{{"afterMs", 1}, {"everyMs", 0}, {"do", json::array()}}}}},
                            json{{"steps", {{{"afterMs", 1}, {"inState", ""}, {"do", json::array()}}}}},
                            json{{"steps", {{{"afterMs", 1}, {"do", {{{"method", "DELETE"}, {"path", "/scenario"}}}}}}}},
                            json{{"steps", {{{"afterMs", 1}, {"do", {{{"method", "PUT"}, {"path", "/sides/x"},
                                                                     {"body", {{"mode", "sideways"}}}}}}}}}}}) {
        SCOPED_TRACE(bad.dump());
        call("POST", "/scenario", bad, 400);
    }
}

// Named states, as WireMock's: a step taken only in its state moves the
// scenario to the next; here every other getConfig fails, the state going
// Started -> Broken -> Started.
TEST_F(SimControl, ScenarioStatesAlternateWhatTheStepsDo) {
    startSim();
    ASSERT_EQ(connectTo(access, sides, 1, 0).rc, 0);
    const json every = {{"command", "getConfig"}, {"every", 1}};
    const json failNow = {{"method", "POST"}, {"path", "/faults"},
                          {"body", {{"kind", "fail"}, {"code", 7}, {"count", 1}}}};
    call("POST", "/scenario",
         {{"steps", {{{"when", every}, {"inState", "Started"}, {"toState", "Broken"}, {"do", json::array()}},
                     {{"when", every}, {"inState", "Broken"}, {"toState", "Started"}, {"do", {failNow}}}}}});
    std::vector<int> results;
    for (int i = 0; i < 4; ++i) results.push_back(getConfig(access));
    EXPECT_EQ(results, (std::vector<int>{0, -1, 0, -1}));
    EXPECT_EQ(call("GET", "/scenario")["state"], "Started");
}

// A timed step that repeats, every 20 ms here: it goes on being taken.
TEST_F(SimControl, TimedScenarioStepRepeats) {
    startSim();
    const json addFault = {{"method", "POST"}, {"path", "/faults"},
                           {"body", {{"kind", "delay"}, {"command", "getPingResult"}, {"delayMs", 1}}}};
    call("POST", "/scenario", {{"steps", {{{"afterMs", 0}, {"everyMs", 20}, {"do", {addFault}}}}}});
    size_t faults = 0;
    for (int i = 0; i < 3000 && faults < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        faults = call("GET", "/faults")["faults"].size();
    }
    EXPECT_GE(faults, 3u);
}
