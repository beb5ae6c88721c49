// The simulator's faults drive the library into its documented failures.
#include <string.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "sim_fixture.h"

using namespace tavtest;
using namespace TAV::R01::App;

namespace {
// Runs client calls against a simulator told to misbehave and checks the return code, the error
// code and what is left in the record or the folder. In the table tests a row's faults go into
// config, startSim builds a simulator from it, a fresh client connects, and the simulator is
// destroyed before the next row. Faults must therefore be in config before startSim. The parsing
// test needs no simulator and hands its texts straight to parseFault.
tavsim::Fault fault(tavsim::Fault::Kind kind, const std::string &text) {
    tavsim::Fault f;
    std::string error;
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. A text
    // that does not parse marks the test failed, and f is still returned.
    EXPECT_TRUE(tavsim::parseFault(kind, text, f, error)) << error;
    return f;
}

// The size includes the terminating zero, so 32 bytes are compared and a longer text with the same
// beginning does not match.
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
        // The fill cannot match the default text, so a call that leaves the record alone is told
        // apart from one that delivers it.
        memset(cfg.bytes, 0xEE, sizeof cfg.bytes);
        int word = 0, cs = 0;
        TAV::ErrCode err;
        {
            // Opened only after the connect has finished, so that the waits examined below belong
            // to getConfig.
            SeamScope seam;
            countingSeam::install();
            EXPECT_EQ(access.getConfig(cfg, word, cs, err), c.rc);
            // The stall ends with the deadline of the connect's tuning.
            for (const AskedWait &w : countingSeam::books().waits()) {
                EXPECT_EQ(w.seconds, 1u);
            }
        }
        EXPECT_EQ(err.code, c.code);
        // A server code still delivers the record; a broken answer does not.
        bool delivered = c.rc == 0 || c.code == own(15);
        // With "getConfig:2" rc is -1 but the code is own(15), so the default text must be there.
        // With the stall the code is own(3), so it must not be.
        EXPECT_EQ(holdsDefault(cfg), delivered);
        sim.reset();
    }
}

TEST_F(SimFault, LoginFaultsFailTheConnect) {
    using K = tavsim::Fault;
    struct Case {
        const char *what;
        tavsim::Fault fault;
        // Becomes 1 only when the server answers the login with a refusal. A stalled or cut off
        // login gives no complete answer and leaves 0.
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
    // Only Y is served, although both sides have a status. Connect type 0 must then settle on side
    // 1, while type 1 with maintenance type 0 asks for X alone and fails.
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
    // "all" covers the login too, so on Y the connect itself fails, with the own(15) that server
    // code 2 also gives for getConfig. X, tried first, must not notice the fault.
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

// Answers cut into pieces are a fault like the others: the side that
// --fault-side leaves out answers whole and at once. One-byte pieces a
// few seconds apart would take minutes, far past the one-second deadline.
TEST_F(SimFault, PiecesTouchOnlyTheSideNamed) {
    config.pieceSize = 1;
    config.pieceDelayMs = 3000;
    config.faultSides = tavsim::kSideY;
    startSim();
    TAV::MTL::TavMsAccess access(testGuid());
    ConnectResult r = connectTo(access, sides, 1, 0, tune(1));
    ASSERT_EQ(r.rc, 0) << std::hex << r.err.code;
    EXPECT_EQ(access.disconnect(r.err), 0);
    r = connectTo(access, sides, 1, 1, tune(1));
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err.code, own(3));
}

// However a restore ends short of its last part, the simulator's folder is
// left as it was: no partial file, and the image of an earlier restore
// untouched.
TEST_F(SimFault, UnfinishedRestoreLeavesNoPartialFile) {
    using K = tavsim::Fault;
    const Bytes earlier = pattern(1000, 9);
    const Bytes image = pattern(200000, 4);
    struct Case {
        const char *what;
        std::vector<tavsim::Fault> faults;
        unsigned partsSent;   // of two
        bool targetBecomesDirectory;  // after the start, before the parts
        std::function<void(TAV::MTL::TavMsAccess &)> after;
    } cases[] = {
        {"client leaves after a part", {}, 1, false,
         [](TAV::MTL::TavMsAccess &a) { TAV::ErrCode e; a.disconnect(e); }},
        {"answer to a part cut off", {fault(K::kCloseMid, "nextRestoreGuestOS")}, 1, false,
         nullptr},
        {"server code on a part, then the client leaves",
         {fault(K::kFail, "nextRestoreGuestOS:2")}, 1, false,
         [](TAV::MTL::TavMsAccess &a) { TAV::ErrCode e; a.disconnect(e); }},
        // The last part arrives but the rename fails.
        {"rename onto the target fails", {}, 2, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeFile("restored.img", earlier);
        config.faults = c.faults;
        startSim();
        TAV::MTL::TavMsAccess access(testGuid());
        ConnectResult r = connectTo(access, sides, 0, 0, tune(1));
        ASSERT_EQ(r.rc, 0) << std::hex << r.err.code;
        _GUID id;
        int cs = 0;
        TAV::ErrCode err;
        ASSERT_EQ(access.startRestoreGuestOS(id, cs, err), 0) << std::hex << err.code;
        // A file cannot be renamed onto a directory, so this makes the final step fail after both
        // parts have arrived. It replaces the earlier image, which is why that row skips the
        // content check.
        if (c.targetBecomesDirectory) {
            ::remove(path("restored.img").c_str());
            ::mkdir(path("restored.img").c_str(), 0700);
        }
        const size_t half = image.size() / 2;
        for (unsigned part = 1; part <= c.partsSent; ++part) {
            // Part 1 covers bytes 0 to 99999 and part 2 starts at 100000. The result of the call
            // is ignored because some rows make it fail; the test judges the folder alone.
            _TavDivideRequestStatus st{half, part, 2};
            int word = 0;
            access.nextRestoreGuestOS(id, st, word, (part - 1) * half, image.size(),
                                      &image[(part - 1) * half], cs, err);
        }
        // Without this step the client object is still alive while the folder is checked, so the
        // cleanup may not depend on its destructor.
        if (c.after) {
            c.after(access);
        }
        // The simulator notices a closed connection on its own thread.
        const std::string part = path("restored.img.part");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        struct stat info;
        // Polls every 20 ms and stops as soon as the file is gone or five seconds have passed. The
        // check after the loop decides the result.
        while (::stat(part.c_str(), &info) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_NE(::stat(part.c_str(), &info), 0) << "restored.img.part is still there";
        if (!c.targetBecomesDirectory) {
            EXPECT_EQ(readFile("restored.img"), earlier);
        }
        // Stopped before the directory is cleared away. The rmdir matters only to the rename row;
        // on the regular file of the other rows it fails and changes nothing.
        sim.reset();
        ::rmdir(path("restored.img").c_str());
    }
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
        // Numbers are decimal or 0x hex, nothing else: no sign, no space,
        // no octal, no wrap-around, and within their range.
        {tavsim::Fault::kDelay, "getConfig:-5", false, 0},
        {tavsim::Fault::kDelay, "getConfig:86400001", false, 0},
        {tavsim::Fault::kDelay, "getConfig:86400000", true, 12},
        {tavsim::Fault::kFail, "getConfig:18446744073709551616", false, 0},
        // A result code is a 32-bit word: more would spill into the high word.
        {tavsim::Fault::kFail, "getConfig:0x100000000", false, 0},
        {tavsim::Fault::kFail, "getConfig:0xFFFFFFFF", true, 12},
        {tavsim::Fault::kFail, "getConfig: 2", false, 0},
        {tavsim::Fault::kFail, "getConfig:0x", false, 0},
        {tavsim::Fault::kFail, "+12:1", false, 0},
        {tavsim::Fault::kStall, "010", true, 10},
        {tavsim::Fault::kStall, "256", false, 0},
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
