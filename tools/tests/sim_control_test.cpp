// The simulator's control calls and scenario files, driven the way a
// tool's own test suite would: through ControlApi (the HTTP layer has its
// script test) while the library talks to the sides.
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "control_api.h"
#include "journal.h"
#include "scenario.h"
#include "sim_fixture.h"

using namespace tavtest;
using namespace TAV::R01::App;
using nlohmann::json;

namespace {
constexpr uint32_t kActive = 0x55;
constexpr uint32_t kStandby = 0x23;
} // namespace

class SimControl : public SimTest {
protected:
    json call(const std::string &method, const std::string &target, const json &body = nullptr,
              int status = 200) {
        tavsim::ApiAnswer a =
            sim->control().call(method, target, body.is_null() ? "" : body.dump());
        EXPECT_EQ(a.status, status) << method << " " << target << ": " << a.body.dump();
        return a.body;
    }

    ConnectResult reconnect(TAV::MTL::TavMsAccess &a, unsigned seconds = 2) {
        TAV::ErrCode e;
        a.disconnect(e);
        return connectTo(a, sides, 0, 0, tune(seconds));
    }

    // Open connections of `side` once the simulator has seen every close
    // the library made: a disconnect's close reaches the simulator's thread
    // some time after the next connect may have returned, so the count is
    // read until it is `expected`, within a "did not hang" bound.
    int connectionsSettledAt(int side, int expected) {
        const auto until = std::chrono::steady_clock::now() + kCloseLimit;
        int open = -1;
        for (;;) {
            open = call("GET", "/state")["sides"][side]["connections"].get<int>();
            if (open == expected || std::chrono::steady_clock::now() >= until) {
                return open;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    int getConfig(TAV::MTL::TavMsAccess &a) {
        _TavConfig record;
        int word = 0;
        return a.getConfig(record, word, cs, err);
    }

    // Backup chunks until the last one or a failure; the chunk calls' results.
    std::vector<int> backup(TAV::MTL::TavMsAccess &a, Bytes &got) {
        _GUID id;
        std::vector<int> results{a.startBackupGuestOS(id, cs, err)};
        for (int guard = 0; results.back() == 0 && guard < 50; ++guard) {
            _TavDivideRequestStatus st{};
            void *chunk = nullptr;
            int word = 0;
            results.push_back(a.nextBackupGuestOS(id, st, word, &chunk, cs, err));
            if (chunk) {
                got.insert(got.end(), static_cast<uint8_t *>(chunk),
                           static_cast<uint8_t *>(chunk) + st.size);
                a.freeData(&chunk, err);
            }
            if (results.back() == 0 && st.partNo >= st.lastPartNo) {
                break;
            }
        }
        return results;
    }

    TAV::MTL::TavMsAccess access{testGuid()};
    int cs = 0;
    TAV::ErrCode err{};
};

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
// connects are to X alone: with both sides, whether the library waits for
// a side that accepted and never answers depends on which answer comes
// first.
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

TEST_F(SimControl, JournalCountsEachCommandAsCalledAndDecodesBodies) {
    startSim();
    ASSERT_EQ(connectTo(access, sides, 1, 0).rc, 0);  // X alone: one login
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(getConfig(access), 0);
    }
    _TavPingResult ping;
    ASSERT_EQ(access.getPingResult(ping, cs, err), 0);
    _TavAccount account{};
    memcpy(account.bytes, "carol", 6);
    bool flag = false;
    TAV::ErrCode codes[2];
    ASSERT_EQ(access.setAccount(1, flag, account, codes, cs, err), 0) << std::hex << err.code;
    json count = call("GET", "/journal/count");
    EXPECT_EQ(count["commands"],
              (json{{"login", 1}, {"getConfig", 3}, {"getPingResult", 1}, {"setAccount", 1}}));
    EXPECT_EQ(count["count"], 6);

    json login = call("GET", "/journal?command=login&side=x")["entries"][0];
    // Read through the XOR of the login body.
    EXPECT_EQ(login["fields"]["connectType"], 1);
    EXPECT_EQ(login["fields"]["reqConnectType"], 1);
    json set = call("GET", "/journal?command=setAccount")["entries"][0];
    EXPECT_EQ(set["fields"], (json{{"kind", 1}, {"name", "carol"}}));
    EXPECT_EQ(set["answer"]["size"], 24);
    const uint64_t since = set["number"].get<uint64_t>() - 1;
    EXPECT_EQ(call("GET", "/journal/count?since=" + std::to_string(since))["count"], 1);
    EXPECT_EQ(call("GET", "/journal/count?side=y")["count"], 0);

    call("DELETE", "/journal");
    EXPECT_EQ(call("GET", "/journal/count")["count"], 0);
    ASSERT_EQ(getConfig(access), 0);
    EXPECT_EQ(call("GET", "/journal")["entries"][0]["number"], 7) << "numbers go on";
}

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
    for (json *s : {&initial, &after}) {
        s->erase("journal");
        for (json &side : (*s)["sides"]) side.erase("connections");
    }
    EXPECT_EQ(after, initial);
    EXPECT_EQ(connectTo(access, sides, 0, 0).rc, 0) << "Y listens again";
    EXPECT_EQ(call("GET", "/faults")["faults"][0]["code"], 7);
}

TEST_F(SimControl, CallsRefusedWithTheirReasons) {
    struct Case {
        const char *method, *target;
        json body;
        int status;
    } cases[] = {
        {"GET", "/nothing", nullptr, 404},
        {"POST", "/state", nullptr, 405},
        {"PUT", "/sides/z", {{"mode", "up"}}, 404},
        {"PUT", "/sides/x", {{"mode", "sleeping"}}, 400},
        {"PUT", "/sides/x", {{"connections", "dropped"}}, 400},
        {"PUT", "/sides/x", {{"status", "0x1g"}}, 400},
        {"PUT", "/sides/x", {{"stauts", 1}}, 400},
        {"PUT", "/words", {{"statusX", 4294967296}}, 400},
        {"POST", "/faults", {{"kind", "fail"}}, 400},
        {"POST", "/faults", {{"kind", "delay"}, {"code", 1}, {"delayMs", 5}}, 400},
        {"POST", "/faults", {{"kind", "pieces"}, {"pieceSize", 0}}, 400},
        {"POST", "/faults", {{"kind", "stall"}, {"command", "getConfigs"}}, 400},
        {"POST", "/faults", {{"kind", "stall"}, {"count", 0}}, 400},
        {"POST", "/faults", {{"kind", "stall"}, {"side", "z"}}, 400},
        {"GET", "/journal?side=q", nullptr, 404},
        {"GET", "/journal?cmd=login", nullptr, 400},
        {"DELETE", "/faults/abc", nullptr, 404},
    };
    startSim();
    for (const Case &c : cases) {
        call(c.method, c.target, c.body, c.status);
    }
    EXPECT_EQ(sim->control().call("PUT", "/words", "[1]").status, 400);
    EXPECT_EQ(sim->control().call("PUT", "/words", "{").status, 400);
}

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

// The remark an answerer leaves goes to the entry of the request it is
// answering, and nowhere outside one.
TEST(SimJournal, NoteGoesToTheRequestBeingAnswered) {
    tavsim::Journal journal;
    tavsim::noteOnCurrentRequest("before any request");
    const uint64_t first = journal.record({});
    const uint64_t second = journal.record({});
    {
        tavsim::CurrentRequest current(journal, second);
        tavsim::noteOnCurrentRequest("differs from the recorded request");
    }
    tavsim::noteOnCurrentRequest("after it");
    std::vector<tavsim::JournalEntry> entries = journal.entries({});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].number, first);
    EXPECT_EQ(entries[0].note, "");
    EXPECT_EQ(entries[1].note, "differs from the recorded request");
    EXPECT_EQ(tavsim::toJson(entries[1])["note"], "differs from the recorded request");
}
