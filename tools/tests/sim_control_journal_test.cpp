// The journal of requests: its counts, the fields it decodes, the notes on
// an entry, the requests never answered, the chunks of a transfer, and
// the journal verified by matchers.
#include <string.h>

#include <vector>

#include "record/journal.h"
#include "sim_control_fixture.h"

using namespace tavtest;
using namespace TAV::R01::App;
using nlohmann::json;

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
