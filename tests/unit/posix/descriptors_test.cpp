// The library's descriptors in a host that trusts nothing: one that has
// closed its standard streams, and one at its descriptor limit. Each case
// runs connect in a child process (connect_child), so that the peers of the
// test keep the descriptors they need.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "child_process.h"
#include "session.h"

using namespace tavtest;

namespace {

// How long a child may take: far more than a connect that does not wait
// needs on a loaded machine, far less than the connect bound it is given.
constexpr int kChildLimitMs = 30000;
constexpr const char *kConnectBoundMs = "600000";

using Result = std::map<std::string, std::string>;

// Runs connect_child against `sides` with `options`; the keys it wrote, or
// none when it did not end or write them.
Result runChild(const SidePair &sides, const std::vector<std::string> &options) {
    char pattern[] = "/tmp/tavms-connect-child-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) {
        ADD_FAILURE() << "no result file";
        return {};
    }
    close(fd);
    std::vector<std::string> arguments = {pattern, sides.xText(), sides.yText()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    Result result;
    {
        ChildProcess child(programDirectory() + TAVMTL_CONNECT_CHILD, arguments);
        EXPECT_TRUE(child.started());
        const int status = child.waitExit(kChildLimitMs);
        EXPECT_EQ(status, 0) << (status == -1 ? "the child did not end: connect waits" : "");
        std::ifstream in(pattern);
        std::string line;
        while (std::getline(in, line)) {
            const size_t equals = line.find('=');
            if (equals != std::string::npos) {
                result[line.substr(0, equals)] = line.substr(equals + 1);
            }
        }
    }
    unlink(pattern);
    return result;
}

std::string hex(unsigned long long code) {
    char text[32];
    snprintf(text, sizeof text, "%llx", code);
    return text;
}

} // namespace

// A host that closed some of its standard streams: the library's sockets
// must not take their numbers, or the host's output would go to the server
// (and the server's bytes to the host's input). Whatever the host writes
// while connected lands nowhere the server sees, and each closed number is
// closed or /dev/null afterwards, never a socket. The streams are closed
// at the start (the request semaphore's lock is then the library's first
// descriptor) or once the object exists (connect's sockets are then the
// first after the close).
TEST(StandardStreams, ClosedStreamsNeverCarryTheConnection) {
    const char *closedSets[] = {"1", "2", "12", "012"};
    const char *whens[] = {"--close-first", "--close"};
    int index = 0;
    for (const char *when : whens) {
        for (const char *set : closedSets) {
            const std::string closed = set;
            SCOPED_TRACE(std::string(when) + " " + closed);
            const SidePair pair = sidesForCurrentTest(++index);
            ScriptedPeer x(pair.xText());
            ScriptedPeer y(pair.yText());
            Script keepX;
            keepX.login(0x55, 0x61).answer(12, pattern(1592));
            x.addScript(keepX);
            Script toX;
            toX.login(0x55, 0x61);
            y.addScript(toX);
            Result r = runChild(pair, {when, closed, "--request"});
            EXPECT_EQ(r["connect"], "0") << r["connectCode"];
            EXPECT_EQ(r["side"], "0");
            EXPECT_EQ(r["request"], "0") << r["requestCode"];
            for (char c : closed) {
                const std::string kind = r[std::string("fd") + c];
                EXPECT_TRUE(kind == "closed" || kind == "null") << "descriptor " << c << ": " << kind;
            }
            EXPECT_TRUE(x.waitClosed(0, kCloseLimit));
            const Bytes got = x.received(0);
            const std::string text(got.begin(), got.end());
            EXPECT_EQ(text.find("stray"), std::string::npos) << "the host's output reached X";
            const std::vector<Message> messages = x.messagesOf(0);
            ASSERT_EQ(messages.size(), 2u);
            EXPECT_EQ(messages[1].commandType(), 12);
        }
    }
}

// Near the descriptor limit, with Y dropping every SYN: a connect the
// limit leaves room for succeeds on X without waiting for Y, and one it
// leaves no room for fails with code 10; none waits for the connect bound
// (600 s here). X's connect is held back so that Y's attempt has begun,
// and taken what it needs, first.
TEST(DescriptorLimit, ConnectNearTheLimitNeverWaitsForTheBlackholedSide) {
    const SidePair pair = sidesForCurrentTest();
    ScriptedPeer x(pair.xText());
    ScriptedPeer y(pair.yText(), ScriptedPeer::kBlackhole);
    for (int spare = 0; spare <= 6; ++spare) {
        Script s;
        s.login(0x55, 0x61);
        x.addScript(s);
    }
    for (int spare = 0; spare <= 6; ++spare) {
        SCOPED_TRACE("spare descriptors: " + std::to_string(spare));
        Result r = runChild(pair, {"--spare", std::to_string(spare), "--slow-x", "200",
                                   "--bound", kConnectBoundMs});
        ASSERT_FALSE(r.empty());
        if (r["connect"] == "0") {
            EXPECT_EQ(r["side"], "0");
        } else {
            EXPECT_EQ(r["connectCode"], hex(own(10)));
        }
    }
}
