// Every exported call of the library against the simulator: what one call
// writes, a later call reads back.
#include <string.h>

#include <thread>

#include "sim_fixture.h"

using namespace tavtest;
using namespace TAV::R01::App;

namespace {

// Drives the library through complete exchanges with an in-process simulator and compares what
// comes back with what was sent. A test starts the simulator, connects the shared client object
// and then makes its calls, which leave their results in the fixture's err, cs, codes and flag.
// Each later call may overwrite these, so they are checked straight after the call they belong to.
// Records are built from a text and a fill byte, and transfers are fetched chunk by chunk until
// the last part is reported.
template <typename Record>
Record recordWith(const std::string &text, uint8_t fill = 0) {
    Record r;
    memset(r.bytes, fill, sizeof r.bytes);
    // Copies the terminating zero as well, so nameOf can read the text back while the fill stays
    // visible behind it. The text and its zero must fit in the record.
    memcpy(r.bytes, text.c_str(), text.size() + 1);
    return r;
}

std::string nameOf(const unsigned char *bytes) { return reinterpret_cast<const char *>(bytes); }

} // namespace

class SimLibrary : public SimTest {
protected:
    // Needs a running simulator. A failed ASSERT leaves only this helper, not the test that called
    // it.
    void connect(unsigned char connectType = 0, unsigned char maintenanceType = 0) {
        ConnectResult r = connectTo(access, sides, connectType, maintenanceType);
        ASSERT_EQ(r.rc, 0) << std::hex << r.err.code;
    }

    // Downloads a whole backup or log; returns the bytes and the statuses.
    template <typename Next>
    Bytes download(_GUID id, Next next, std::vector<_TavDivideRequestStatus> &parts) {
        Bytes all;
        // The bound keeps the test from hanging if a last part is never reported. It also limits a
        // download to 100 chunks.
        for (int guard = 0; guard < 100; ++guard) {
            _TavDivideRequestStatus st{};
            void *chunk = nullptr;
            EXPECT_EQ(next(id, st, &chunk), 0) << std::hex << err.code;
            if (chunk) {
                const uint8_t *p = static_cast<uint8_t *>(chunk);
                all.insert(all.end(), p, p + st.size);
                // The chunk comes from the library and goes back through freeData, after its bytes
                // have been copied.
                access.freeData(&chunk, err);
            }
            parts.push_back(st);
            // A failed call that leaves the status zeroed ends the loop as well, since 0 >= 0.
            if (st.partNo >= st.lastPartNo) {
                break;
            }
        }
        return all;
    }

    // Destroyed before the base fixture's destructor runs, so the client goes away while the
    // simulator still exists.
    TAV::MTL::TavMsAccess access{testGuid()};
    int cs = 0;
    TAV::ErrCode err{};
    TAV::ErrCode codes[2]{};
    bool flag = false;
};

TEST_F(SimLibrary, SideChosenFromTheReportedStatuses) {
    // With connect type 0, the pair 0x55/0x23 selects side 0 and 0x61/0x45 side 1, while 0x55/0x45
    // is refused with own(24). Type 1 takes the side from maintenanceType, and 0x53 on X is
    // refused with own(25). The side of -1 in refused rows is not compared.
    struct Case {
        uint32_t statusX, statusY;
        unsigned char connectType, maintenanceType;
        int rc, side;
        unsigned long long code;
    } cases[] = {
        {0x55, 0x23, 0, 0, 0, 0, kOk},
        {0x61, 0x45, 0, 0, 0, 1, kOk},   // the answer of X already points to Y
        {0x55, 0x45, 0, 0, -1, -1, own(24)},
        {0x155, 0x23, 1, 1, 0, 1, kOk},  // Y alone, any qualifying status
        {0x53, 0x23, 1, 0, -1, -1, own(25)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.statusX << "/" << c.statusY);
        config.statusX = c.statusX;
        config.statusY = c.statusY;
        config.clientWord = 0x1234;
        config.tailWord = 0x5678;
        startSim();
        TAV::MTL::TavMsAccess a(testGuid());
        ConnectResult r = connectTo(a, sides, c.connectType, c.maintenanceType);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.err.code, c.code);
        if (c.rc == 0) {
            EXPECT_EQ(r.side, c.side);
            EXPECT_EQ(r.clientWord, 0x1234);
            EXPECT_EQ(r.tailWord, 0x5678);
            EXPECT_EQ(uint32_t(r.pcStatus[0]), c.statusX);
            // Both statuses are expected even when only Y is asked for, and 0x155 shows that more
            // than the low byte must arrive.
            EXPECT_EQ(uint32_t(r.pcStatus[1]), c.statusY);
            EXPECT_EQ(a.disconnect(r.err), 0);
        }
        sim.reset();
    }
}

TEST_F(SimLibrary, ConfigurationSetIsReadBack) {
    startSim();
    connect();
    _TavConfig before;
    // Starts at -1 so that the expected 0 can only have come from the call.
    int word = -1;
    ASSERT_EQ(access.getConfig(before, word, cs, err), 0) << std::hex << err.code;
    EXPECT_EQ(word, 0);
    EXPECT_EQ(nameOf(before.bytes), "tavms-sim default configuration");

    // The fill reaches behind the text, so the comparison below covers the whole record and not
    // just its name.
    _TavConfig wanted = recordWith<_TavConfig>("site B", 0x5A);
    ASSERT_EQ(access.setConfig(wanted, 0xAB, 1, flag, cs, codes, err), 0) << std::hex << err.code;
    EXPECT_TRUE(flag);
    EXPECT_EQ(codes[0].code, kOk);
    EXPECT_EQ(codes[1].code, kOk);

    _TavConfig after;
    ASSERT_EQ(access.getConfig(after, word, cs, err), 0);
    EXPECT_EQ(0, memcmp(after.bytes, wanted.bytes, sizeof wanted.bytes));
    EXPECT_EQ(word, 0xAB);
}

TEST_F(SimLibrary, OperationsAndPingsShowInTheCounters) {
    startSim();
    connect();
    _TavOperation op = recordWith<_TavOperation>("restart guest 3");
    ASSERT_EQ(access.requestOperation(op, cs, err), 0) << std::hex << err.code;
    // The same operation again must count as a second one; repeats are not merged.
    ASSERT_EQ(access.requestOperation(op, cs, err), 0);
    _TavPingResult ping;
    ASSERT_EQ(access.getPingResult(ping, cs, err), 0) << std::hex << err.code;
    EXPECT_EQ(le32(ping.bytes), 1u);
    _TavDisplayData display;
    ASSERT_EQ(access.getDisplayData(display, cs, err), 0) << std::hex << err.code;
    EXPECT_EQ(le32(&display.bytes[0]), 2u);  // operations
    EXPECT_EQ(le32(&display.bytes[8]), 1u);  // pings
    // Reads the simulator's own record directly, without going through the connection, to show
    // that the operation arrived byte for byte.
    auto ops = sim->state().operations();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(0, memcmp(ops[0].data(), op.bytes, sizeof op.bytes));
}

TEST_F(SimLibrary, DomainSetShowsOnBothSides) {
    startSim();
    connect();
    // One entry for each side. A single setDomain call must change both.
    _TavCurrentDomain domains[2];
    ASSERT_EQ(access.getCurrentDomain(flag, domains, cs, codes, err), 0) << std::hex << err.code;
    EXPECT_FALSE(flag);
    _TavDomain domain = recordWith<_TavDomain>("corp.example");
    ASSERT_EQ(access.setDomain(domain, flag, codes, cs, err), 0) << std::hex << err.code;
    EXPECT_TRUE(flag);
    ASSERT_EQ(access.getCurrentDomain(flag, domains, cs, codes, err), 0);
    EXPECT_TRUE(flag);
    EXPECT_EQ(nameOf(domains[0].bytes), "corp.example");
    EXPECT_EQ(nameOf(domains[1].bytes), "corp.example");
    EXPECT_EQ(codes[0].code, kOk);
    EXPECT_EQ(codes[1].code, kOk);
}

TEST_F(SimLibrary, AccountsAddModifyDeleteAndSelect) {
    startSim();
    connect();
    // As used here, kinds 1 and 4 add a record, 2 replaces the one with the same name and 3
    // deletes by name. The fill byte marks which version of a record is stored.
    auto set = [&](int kind, const std::string &name, uint8_t fill) {
        _TavAccount a = recordWith<_TavAccount>(name, fill);
        memcpy(a.bytes, name.c_str(), name.size() + 1);
        return access.setAccount(kind, flag, a, codes, cs, err);
    };
    // Selector 0 lists everything. Selector 1 filters by name: value 2 takes "al" as a beginning
    // and finds alice and alfred, while value 1 with "bob" finds bob.
    auto list = [&](int selector, const char *name, int value) {
        int count = -1;
        _TavAccount *records = nullptr;
        std::vector<std::string> names;
        EXPECT_EQ(access.getAccounts(selector, name, value, count, &records, cs, err), 0)
            << std::hex << err.code;
        // If the call fails and leaves count at -1, the loop does not run. Byte 300 lies behind
        // these short names and so shows the fill, giving "alice:1" for alice.
        for (int i = 0; i < count; ++i) {
            names.push_back(nameOf(records[i].bytes) + ":" + std::to_string(records[i].bytes[300]));
        }
        void *buffer = records;
        // The records form one block, released once. The names were copied into strings before
        // that.
        access.freeData(&buffer, err);
        return names;
    };
    ASSERT_EQ(set(1, "alice", 1), 0) << std::hex << err.code;
    ASSERT_EQ(set(1, "bob", 2), 0);
    ASSERT_EQ(set(4, "alfred", 3), 0);
    // Three records decode only when the key position runs on across them.
    EXPECT_EQ(list(0, "", 0), (std::vector<std::string>{"alice:1", "bob:2", "alfred:3"}));
    EXPECT_EQ(list(1, "bob", 1), (std::vector<std::string>{"bob:2"}));
    EXPECT_EQ(list(1, "al", 2), (std::vector<std::string>{"alice:1", "alfred:3"}));

    ASSERT_EQ(set(2, "bob", 9), 0);
    ASSERT_EQ(set(3, "alice", 0), 0);
    // bob keeps his place ahead of alfred, so a modification must not move the record to the end.
    EXPECT_EQ(list(0, "", 0), (std::vector<std::string>{"bob:9", "alfred:3"}));

    // Adding a name that is there is refused by the server, on both sides.
    EXPECT_EQ(set(1, "bob", 1), -1);
    EXPECT_EQ(err.code, own(1));
    EXPECT_FALSE(flag);
    EXPECT_EQ(codes[0].code, own(1));
    EXPECT_EQ(codes[1].code, own(1));
}

TEST_F(SimLibrary, GroupsAreListed) {
    // Set before startSim, since the simulator is built from config.
    config.groups = {"admins", "viewers"};
    startSim();
    connect();
    int count = -1;
    _TavGroup *groups = nullptr;
    ASSERT_EQ(access.getAllGroups(count, &groups, cs, err), 0) << std::hex << err.code;
    ASSERT_EQ(count, 2);
    EXPECT_EQ(nameOf(groups[0].bytes), "admins");
    EXPECT_EQ(nameOf(groups[1].bytes), "viewers");
    void *buffer = groups;
    EXPECT_EQ(access.freeData(&buffer, err), 0);
}

TEST_F(SimLibrary, BackupStreamsTheImageInChunks) {
    // Two full chunks of 1048576 bytes and a rest of 123, so the transfer takes three parts and
    // ends with a short one.
    Bytes image = pattern(2 * 1048576 + 123, 7);
    writeFile("guest.img", image);
    startSim();
    connect();
    _GUID id;
    ASSERT_EQ(access.startBackupGuestOS(id, cs, err), 0) << std::hex << err.code;
    std::vector<_TavDivideRequestStatus> parts;
    // Fits the call to the form download expects; the word it returns is not looked at.
    Bytes got = download(id, [&](_GUID g, _TavDivideRequestStatus &st, void **chunk) {
        int word = -1;
        return access.nextBackupGuestOS(g, st, word, chunk, cs, err);
    }, parts);
    EXPECT_EQ(got, image);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].size, 1048576u);
    EXPECT_EQ(parts[2].size, 123u);
    EXPECT_EQ(parts[2].partNo, 3u);
    EXPECT_EQ(parts[2].lastPartNo, 3u);

    // A cancelled transfer is gone: its next chunk is refused.
    ASSERT_EQ(access.startBackupGuestOS(id, cs, err), 0);
    ASSERT_EQ(access.cancelBackupGuestOS(id, cs, err), 0) << std::hex << err.code;
    _TavDivideRequestStatus st{};
    int word = 0;
    void *chunk = nullptr;
    EXPECT_EQ(access.nextBackupGuestOS(id, st, word, &chunk, cs, err), -1);
    EXPECT_EQ(err.code, own(10));
    // A refused call hands out no chunk, so there is nothing to free.
    EXPECT_EQ(chunk, nullptr);
}

TEST_F(SimLibrary, RestoreWritesTheImageAndCancelLeavesNone) {
    startSim();
    connect();
    Bytes image = pattern(300000, 3);
    _GUID id;
    ASSERT_EQ(access.startRestoreGuestOS(id, cs, err), 0) << std::hex << err.code;
    const size_t piece = 128 * 1024;
    unsigned parts = 3;
    for (unsigned part = 1; part <= parts; ++part) {
        size_t at = (part - 1) * piece;
        // The offsets are 0, 131072 and 262144. The last piece is cut to the 37856 bytes that
        // remain of 300000.
        size_t size = std::min(piece, image.size() - at);
        _TavDivideRequestStatus st{size, part, parts};
        int word = -1;
        ASSERT_EQ(access.nextRestoreGuestOS(id, st, word, at, image.size(), &image[at], cs, err), 0)
            << std::hex << err.code;
        // The word reports the bytes received so far, ending at 300000.
        EXPECT_EQ(size_t(word), at + size);
    }
    EXPECT_EQ(readFile("restored.img"), image);

    ASSERT_EQ(access.startRestoreGuestOS(id, cs, err), 0);
    // Sends only 10 of 20 bytes, so the restore is still open when it is cancelled. The image from
    // the completed restore must survive.
    _TavDivideRequestStatus st{10, 1, 2};
    int word = 0;
    ASSERT_EQ(access.nextRestoreGuestOS(id, st, word, 0, 20, image.data(), cs, err), 0);
    ASSERT_EQ(access.cancelRestoreGuestOS(id, cs, err), 0) << std::hex << err.code;
    EXPECT_TRUE(readFile("restored.img.part").empty());
    EXPECT_EQ(readFile("restored.img"), image);
}

TEST_F(SimLibrary, LogSaveStreamsTheServerLog) {
    startSim();
    connect();
    _GUID id;
    ASSERT_EQ(access.startSaveServerLog(id, cs, err), 0) << std::hex << err.code;
    std::vector<_TavDivideRequestStatus> parts;
    Bytes log = download(id, [&](_GUID g, _TavDivideRequestStatus &st, void **chunk) {
        int word = -1;
        return access.nextSaveServerLog(g, flag, st, word, chunk, codes, cs, err);
    }, parts);
    std::string text(log.begin(), log.end());
    EXPECT_NE(text.find("side X listening on " + sides.xText()), std::string::npos) << text;
    // Written because connect ran before the save began; the listening line is older still and
    // shows that the log is delivered from its start.
    EXPECT_NE(text.find("login from"), std::string::npos);
    EXPECT_TRUE(flag);  // set on the last part

    // Cancelling must also work before any chunk has been fetched.
    ASSERT_EQ(access.startSaveServerLog(id, cs, err), 0);
    EXPECT_EQ(access.cancelSaveServerLog(id, cs, err), 0) << std::hex << err.code;
}

TEST_F(SimLibrary, ReconnectNoticesAChangedClientWord) {
    startSim();
    connect();
    int side = -1, clientWord = 0, tailWord = 0;
    ASSERT_EQ(access.reconnect(side, clientWord, cs, tailWord, err), 0) << std::hex << err.code;
    EXPECT_EQ(cs, 3);

    // The simulator comes back on the same addresses with another client word, while access still
    // belongs to the earlier connect. The reconnect must be refused, and cs ends at 2 instead of
    // the 3 of a good one.
    sim.reset();
    config.clientWord = 99;
    startSim();
    EXPECT_EQ(access.reconnect(side, clientWord, cs, tailWord, err), -1);
    EXPECT_EQ(err.code, own(13));
    EXPECT_EQ(cs, 2);
}

TEST_F(SimLibrary, ServesClientsOneAfterAnotherAndAtOnce) {
    startSim();
    for (int i = 0; i < 10; ++i) {
        TAV::MTL::TavMsAccess a(testGuid());
        ConnectResult r = connectTo(a, sides, 0, 0);
        ASSERT_EQ(r.rc, 0) << i << std::hex << r.err.code;
        EXPECT_EQ(a.disconnect(r.err), 0);
    }
    std::vector<std::thread> clients;
    // Atomic because the client threads increment it at the same time. It is read only after all
    // of them have been joined.
    std::atomic<int> good{0};
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            TAV::MTL::TavMsAccess a(testGuid());
            ConnectResult r = connectTo(a, sides, 0, 0);
            _TavConfig c;
            int word = 0, status = 0;
            TAV::ErrCode e;
            // The calls run from left to right and stop at the first failure, so a client counts
            // only if it connected, read the configuration and disconnected.
            if (r.rc == 0 && a.getConfig(c, word, status, e) == 0 && a.disconnect(e) == 0) {
                ++good;
            }
        });
    }
    for (auto &t : clients) {
        t.join();
    }
    EXPECT_EQ(good, 4);
}
