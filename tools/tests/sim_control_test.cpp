// The simulator's control calls and scenario files, driven the way a
// tool's own test suite would: through ControlApi (the HTTP layer has its
// script test) while the library talks to the sides.
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <set>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>


#include "control/control_api.h"
#include "record/journal.h"
#include "control/scenario.h"
#include "sim_fixture.h"

using namespace tavtest;
using namespace TAV::R01::App;
using nlohmann::json;

namespace {
// 0x55 is 85 in decimal, the form the failover scenario below writes; the control calls take a
// status either as a number like this one or as a hex string such as "0x23".
constexpr uint32_t kActive = 0x55;
constexpr uint32_t kStandby = 0x23;
} // namespace

class SimControl : public SimTest {
protected:
    // A null body is sent as empty text, so a GET or DELETE needs no body argument. The status is
    // checked with EXPECT, not ASSERT: a wrong one marks the test failed, but the answer's body
    // still comes back and the test goes on.
    json call(const std::string &method, const std::string &target, const json &body = nullptr,
              int status = 200) {
        tavsim::ApiAnswer a =
            sim->control().call(method, target, body.is_null() ? "" : body.dump());
        EXPECT_EQ(a.status, status) << method << " " << target << ": " << a.body.dump();
        return a.body;
    }

    // Disconnects with an error code of its own, so the fixture's `err` still holds what the last
    // failing call left there. The connect that follows offers both sides again, which lets the
    // library choose anew.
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

    // Serves as a probe of whether the open connection still answers: 0 means it did, -1 that it
    // failed, with the reason left in `err`. The record itself is dropped.
    int getConfig(TAV::MTL::TavMsAccess &a) {
        _TavConfig record;
        int word = 0;
        return a.getConfig(record, word, cs, err);
    }

    // Backup chunks until the last one or a failure; the chunk calls' results.
    std::vector<int> backup(TAV::MTL::TavMsAccess &a, Bytes &got) {
        _GUID id;
        // The start call's result is the first element, so a backup of n chunks that goes well
        // gives n + 1 zeros.
        std::vector<int> results{a.startBackupGuestOS(id, cs, err)};
        // Ends at the first failed call, including a failed start, which leaves no chunk to ask
        // for. The guard caps it at 50 chunks, so a last part that never comes fails a test
        // instead of hanging it; images used here must stay below that.
        for (int guard = 0; results.back() == 0 && guard < 50; ++guard) {
            _TavDivideRequestStatus st{};
            void *chunk = nullptr;
            int word = 0;
            // A failed call's result is stored too, which is why a broken backup ends in -1.
            results.push_back(a.nextBackupGuestOS(id, st, word, &chunk, cs, err));
            // Tests the pointer and not the result, so a buffer handed out is copied and given
            // back whatever the call returned. The copy has to come before freeData.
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
    // Shared by the helpers and the test bodies, and overwritten by later calls: save `err.code`
    // before the next call if it is needed afterwards.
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
             // ASSERT_TRUE returns from this lambda only, not from the test: if parsing failed,
             // the test would be marked failed but carry on without the stall fault.
             ASSERT_TRUE(tavsim::parseFault(tavsim::Fault::kStall, "login", stall, error));
             c.faults = {stall};
             c.faultSides = tavsim::kSideX;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        // startUp() edits `config` in place; this copy lets the second half of the round start
        // without the option, and the next round begin clean.
        tavsim::SimConfig plain = config;
        c.startUp(config);
        startSim();
        TAV::MTL::TavMsAccess fresh(testGuid());
        // The outcome is measured from a simulator started in this mode rather than written down,
        // so the later comparison holds whatever error code the library picks.
        ConnectResult expected = connectTo(fresh, sides, 1, 0, tune(1));
        EXPECT_EQ(expected.rc, -1);
        fresh.disconnect(err);
        sim.reset();

        config = plain;
        startSim();
        ASSERT_EQ(connectTo(access, sides, 0, 0).rc, 0);
        json side = call("PUT", "/sides/x", {{"mode", c.mode}});
        EXPECT_EQ(side["mode"], c.mode);
        // The two modes differ here: a blackholed side still accepts connections and just stays
        // silent, while a refusing one no longer listens.
        EXPECT_EQ(side["listening"], std::string(c.mode) == "blackholed");
        EXPECT_EQ(getConfig(access), 0) << "the open connection is kept";
        access.disconnect(err);
        ConnectResult got = connectTo(access, sides, 1, 0, tune(1));
        EXPECT_EQ(got.rc, expected.rc);
        EXPECT_EQ(got.err.code, expected.err.code);
        EXPECT_EQ(got.side, expected.side);
        EXPECT_EQ(got.connectStatus, expected.connectStatus);
        access.disconnect(err);
        // Stops this simulator before the next round's startSim() brings up one with other
        // options.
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

TEST_F(SimControl, FaultAddedAtRunTimeRemovesItselfAfterItsCount) {
    startSim();
    ASSERT_EQ(connectTo(access, sides, 0, 0).rc, 0);
    json fault = call("POST", "/faults",
                      {{"kind", "fail"}, {"command", "getConfig"}, {"code", 7}, {"count", 2}}, 201);
    EXPECT_EQ(call("GET", "/faults")["faults"].size(), 1u);
    EXPECT_EQ(getConfig(access), -1);
    EXPECT_EQ(getConfig(access), -1);
    // The second failure used up the count of 2, so the fault is gone from the list before a third
    // request comes, and that one succeeds.
    EXPECT_EQ(call("GET", "/faults")["faults"].size(), 0u);
    EXPECT_EQ(getConfig(access), 0) << std::hex << err.code;
    json answers = call("GET", "/journal?command=getConfig");
    std::vector<json> faults;
    for (const json &e : answers["entries"]) {
        faults.push_back(e["answer"]["faults"]);
    }
    // The journal names the faults that acted on an answer; an answer none touched carries an
    // empty list, not null.
    EXPECT_EQ(faults, (std::vector<json>{{"fail"}, {"fail"}, json::array()}));
    EXPECT_EQ(answers["entries"][0]["answer"]["code"], 7);

    // One that stays until removed, and on the other side only.
    fault = call("POST", "/faults", {{"kind", "fail"}, {"command", "all"}, {"code", 7},
                                     {"side", "y"}}, 201);
    // The command is "all", yet this passes because the open connection is on X and the fault
    // belongs to Y.
    EXPECT_EQ(getConfig(access), 0);
    call("DELETE", "/faults/" + std::to_string(fault["id"].get<int>()));
    // The same id a second time gives 404, which proves the first call removed the fault.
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
    // Six bytes are the five letters and the closing zero; the rest of the account was zeroed
    // above.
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
    // `since` leaves out the number it is given: setAccount is entry 6, so since=5 counts that one
    // entry.
    const uint64_t since = set["number"].get<uint64_t>() - 1;
    EXPECT_EQ(call("GET", "/journal/count?since=" + std::to_string(since))["count"], 1);
    EXPECT_EQ(call("GET", "/journal/count?side=y")["count"], 0);

    call("DELETE", "/journal");
    EXPECT_EQ(call("GET", "/journal/count")["count"], 0);
    ASSERT_EQ(getConfig(access), 0);
    // Six entries were recorded before the journal was emptied, so the next is 7; a number kept
    // from before a clearing never comes to mean another request.
    EXPECT_EQ(call("GET", "/journal")["entries"][0]["number"], 7) << "numbers go on";
}

TEST_F(SimControl, ResetGoesBackToTheStartUpState) {
    // This start-up fault is deleted further down, so the reset has to bring it back and not
    // merely clear what was added at run time.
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
    // Loops over pointers so that the erasing changes the two objects themselves and not copies.
    // The journal and the connection counts are left out of the comparison; the rest of the state
    // must match exactly.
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
        {"POST", "/faults", {{"kind", "fail"}, {"code", 4294967296}}, 400},
        {"POST", "/faults", {{"kind", "fail"}, {"code", "0x100000000"}}, 400},
        {"POST", "/faults", {{"kind", "latency"}}, 400},
        {"POST", "/faults", {{"kind", "latency"}, {"delayMs", 5}, {"bytes", 3}}, 400},
        {"POST", "/faults", {{"kind", "fail"}, {"code", 1}, {"direction", "requests"}}, 400},
        {"POST", "/faults", {{"kind", "reset"}, {"direction", "upwards"}}, 400},
        {"POST", "/faults", {{"kind", "reset"}, {"probability", 1.5}}, 400},
        {"POST", "/faults", {{"kind", "bandwidth"}, {"bytesPerSecond", 0}}, 400},
        {"POST", "/faults", {{"kind", "sideways"}}, 400},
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
    // 5017 bytes in chunks of 1000 make six chunks, the last of 17 bytes.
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
    // The start and two chunks succeed and the third fails, as the reset hits X while that request
    // is open.
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, -1}));
    // Saved now because the second backup writes to `err` again.
    const unsigned long long failure = err.code;
    ConnectResult r = reconnect(access);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.side, 1);
    Bytes again;
    results = backup(access, again);
    // One start and six chunks; the image is read from its beginning again, not resumed at the
    // third chunk.
    EXPECT_EQ(results, std::vector<int>(7, 0));
    EXPECT_EQ(again, image);

    std::vector<std::string> seen;
    const json chunks = call("GET", "/journal?command=nextBackupGuestOS");
    for (const json &e : chunks["entries"]) {
        // Writes an entry as its side and whether it was answered, so "x-" is the third chunk that
        // X read but never answered.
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
    // A writable array, because mkdtemp puts the directory's real name over the X's in place.
    char pattern[] = "/tmp/tavms-scenario-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string file = dir + "/s.json";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // load() reads it, and the previous case's text is replaced.
        std::ofstream(file) << c.text;
        tavsim::Scenario s;
        // Looks for a part of the message only, so its wording around that may change. The load()
        // after << runs only when the check fails, to show the full message.
        EXPECT_NE(s.load(file).find(c.problem), std::string::npos) << s.load(file);
    }
    tavsim::Scenario missing;
    EXPECT_EQ(missing.load(dir + "/none.json"), "cannot read the file");
    // The file goes first, as rmdir removes only an empty directory.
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
    EXPECT_TRUE(entries[0].notes.empty());
    EXPECT_EQ(entries[1].notes, std::vector<std::string>{"differs from the recorded request"});
    EXPECT_EQ(tavsim::toJson(entries[1])["note"], "differs from the recorded request");
}

// Every remark on a request is kept, not only the last.
TEST(SimJournal, EveryNoteOnARequestIsKept) {
    tavsim::Journal journal;
    tavsim::CurrentRequest current(journal, journal.record({}));
    tavsim::noteOnCurrentRequest("a command in another place");
    tavsim::noteOnCurrentRequest("a body that differs");
    const json entry = tavsim::toJson(journal.entries({})[0]);
    EXPECT_EQ(entry["notes"], (json{"a command in another place", "a body that differs"}));
    EXPECT_EQ(entry["note"], "a command in another place; a body that differs");
}

// A call refused for one of its fields changes none of the others: a side
// that cannot listen again keeps its status word too.
TEST_F(SimControl, RefusedSideChangeChangesNothing) {
    startSim();
    call("PUT", "/sides/y", {{"mode", "down"}});
    // Another program takes Y's address meanwhile.
    const int squatter = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in y{};
    y.sin_family = AF_INET;
    y.sin_port = htons(config.port);
    inet_pton(AF_INET, sides.yText().c_str(), &y.sin_addr);
    ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr *>(&y), sizeof y), 0);
    ASSERT_EQ(listen(squatter, 1), 0);
    const json before = call("GET", "/state")["sides"][1];
    json refused = call("PUT", "/sides/y", {{"mode", "up"}, {"status", 153}}, 409);
    EXPECT_NE(refused["error"].get<std::string>().find("cannot listen"), std::string::npos);
    EXPECT_EQ(call("GET", "/state")["sides"][1], before);
    close(squatter);
    EXPECT_EQ(call("PUT", "/sides/y", {{"mode", "up"}, {"status", 153}})["status"], 153);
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

// Requests that get no answer are in the journal all the same, on a
// blackholed side, a stalled connection and after a stall fault.
TEST_F(SimControl, JournalListsRequestsThatAreNeverAnswered) {
    struct Case {
        const char *method, *path;
        json body;
        int status;
    } cases[] = {
        {"PUT", "/sides/x", {{"mode", "blackholed"}}, 200},
        {"POST", "/faults", {{"kind", "stall"}, {"command", "login"}}, 201},
    };
    startSim();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body.dump());
        call("POST", "/reset");
        call(c.method, c.path, c.body, c.status);
        TAV::MTL::TavMsAccess a(testGuid());
        EXPECT_EQ(connectTo(a, sides, 1, 0, tune(1)).rc, -1);  // X alone
        a.disconnect(err);
        const json logins = call("GET", "/journal?command=login&side=x")["entries"];
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_TRUE(logins[0]["answer"].is_null());
    }
    // A connection stalled after its login: its later requests are listed.
    call("POST", "/reset");
    ASSERT_EQ(connectTo(access, sides, 1, 0, tune(1)).rc, 0);
    call("PUT", "/sides/x", {{"connections", "stalled"}});
    EXPECT_EQ(getConfig(access), -1);
    EXPECT_EQ(getConfig(access), -1);
    const json reads = call("GET", "/journal?command=getConfig")["entries"];
    EXPECT_GE(reads.size(), 1u);
    for (const json &e : reads) {
        EXPECT_TRUE(e["answer"].is_null());
    }
}

// A backup's chunks name their transfer, and their answers the part sent.
TEST_F(SimControl, JournalNamesEachChunksTransferAndPart) {
    writeFile("guest.img", pattern(2500, 1));
    config.chunkSize = 1000;
    startSim();
    ASSERT_EQ(connectTo(access, sides, 1, 0).rc, 0);
    Bytes image;
    ASSERT_EQ(backup(access, image), std::vector<int>(4, 0));
    const json start = call("GET", "/journal?command=startBackupGuestOS")["entries"][0];
    const json transfer = start["fields"]["transferId"];
    EXPECT_EQ(transfer, start["requestId"]);
    std::vector<std::pair<json, json>> parts;
    const json chunks = call("GET", "/journal?command=nextBackupGuestOS");
    for (const json &e : chunks["entries"]) {
        EXPECT_EQ(e["fields"]["transferId"], transfer);
        EXPECT_EQ(e["answer"]["lastPart"], 3);
        parts.emplace_back(e["answer"]["part"], e["answer"]["chunkSize"]);
    }
    EXPECT_EQ(parts, (std::vector<std::pair<json, json>>{{1, 1000}, {2, 1000}, {3, 500}}));
}

// Connections to the control API that sent nothing, or half a request,
// are closed when their time runs out (shortened here), so that they
// cannot pile up; the bound of the wait only tells a hang from a close.
TEST_F(SimControl, IdleAndUnfinishedRequestsAreClosed) {
    config.controlWanted = true;
    config.controlAddress = sides.xText();
    config.controlIdleMs = 100;
    config.controlRequestMs = 100;
    startSim();
    sockaddr_in api{};
    api.sin_family = AF_INET;
    api.sin_port = htons(sim->controlPort());
    inet_pton(AF_INET, sides.xText().c_str(), &api.sin_addr);
    const std::string host = "Host: " + sides.xText() + ":" + std::to_string(sim->controlPort());
    const std::string sent[] = {"", "GET /state HTTP/1.1\r\nHost: ",
                                "PUT /words HTTP/1.1\r\n" + host +
                                    "\r\nContent-Length: 20\r\n\r\n{\"clientWord\""};
    std::vector<int> clients;
    for (int i = 0; i < 30; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&api), sizeof api), 0);
        const std::string &text = sent[i % 3];
        ASSERT_EQ(send(fd, text.data(), text.size(), 0), ssize_t(text.size()));
        clients.push_back(fd);
    }
    for (int fd : clients) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 60000), 1) << "a connection is still open";
        char answer[300] = {};
        EXPECT_LE(recv(fd, answer, sizeof answer - 1, 0), 0) << "closed without an answer: " << answer;
        close(fd);
    }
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

// The journal verified by field matchers and counts; with no match, the
// entries that came closest and what differed.
TEST_F(SimControl, JournalVerifiedByMatchersWithNearMisses) {
    startSim();
    ASSERT_EQ(connectTo(access, sides, 1, 0).rc, 0);
    ASSERT_EQ(getConfig(access), 0);
    ASSERT_EQ(getConfig(access), 0);
    struct Case {
        json body;
        bool ok;
        int count;
    } cases[] = {
        {{{"match", {{"command", "getConfig"}, {"side", "x"}}}, {"count", 2}}, true, 2},
        {{{"match", {{"command", "getConfig"}}}, {"count", {{"atMost", 1}}}}, false, 2},
        {{{"match", {{"fields.account", {{"contains", "ctl"}}}}}}, false, 0},
        {{{"match", {{"fields.account", {{"present", true}}}, {"answer.code", 0}}}}, true, 1},
        {{{"match", {{"requestId", {{"matches", "^[0-9a-f-]{36}$"}}}}}, {"count", {{"atLeast", 3}}}}, true, 3},
        {{{"match", {{"answer.part", {{"absent", true}}}}}}, true, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body.dump());
        json answer = call("POST", "/journal/verify", c.body);
        EXPECT_EQ(answer["ok"], c.ok);
        EXPECT_EQ(answer["count"], c.count);
    }
    json miss = call("POST", "/journal/verify",
                     {{"match", {{"command", "getConfig"}, {"side", "y"}}}});
    EXPECT_EQ(miss["ok"], false);
    ASSERT_EQ(miss["nearMisses"].size(), 3u);
    EXPECT_EQ(miss["nearMisses"][0]["entry"]["command"], "getConfig");
    EXPECT_EQ(miss["nearMisses"][0]["mismatches"], json{"side is \"x\", wanted equalTo \"y\""});

    for (const json &bad : {json{{"match", {{"side", {{"like", "x"}}}}}}, json{{"count", -1}},
                            json{{"match", {{"note", {{"matches", "("}}}}}}, json{{"matsh", {}}}}) {
        call("POST", "/journal/verify", bad, 400);
    }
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

// A text from the wire that is not UTF-8 (the test login's account bytes)
// is listed over HTTP with U+FFFD in its place; it used to end the HTTP
// thread, and the simulator with it.
TEST_F(SimControl, JournalOverHttpShowsBytesThatAreNoUtf8) {
    config.controlWanted = true;
    config.controlAddress = sides.xText();
    startSim();
    _TavAccountInfo account{};
    memset(&account, 0xFF, sizeof account);
    TAV::R01::App::TAVMTLTUNEPARAM t = tune(2);
    in_addr pair[2];
    pair[0].s_addr = sides.x;
    pair[1].s_addr = sides.y;
    int side, clientWord, connectStatus, tailWord, pcStatus[2];
    ASSERT_EQ(access.connect(1, 0, pair, 1, t, account, side, clientWord, connectStatus, tailWord,
                             pcStatus, err), 0);
    sockaddr_in api{};
    api.sin_family = AF_INET;
    api.sin_port = htons(sim->controlPort());
    inet_pton(AF_INET, sides.xText().c_str(), &api.sin_addr);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&api), sizeof api), 0);
    const std::string request = "GET /journal?command=login HTTP/1.1\r\nHost: " + sides.xText() +
                                ":" + std::to_string(sim->controlPort()) +
                                "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, size_t(n));
    close(fd);
    ASSERT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer;
    const json body = json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    EXPECT_NE(body["entries"][0]["fields"]["account"].get<std::string>().find("\xEF\xBF\xBD"),
              std::string::npos);
}
