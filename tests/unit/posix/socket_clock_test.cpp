// The POSIX sockets' own bounds, the connect bound and the limit of a
// readiness wait, keep their time by the table's clock, so a test that
// scripts the clock scripts them as it scripts every other deadline.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>

#include <chrono>
#include <future>
#include <utility>

#include "loopback.h"
#include "peer.h"
#include "platform/platform.h"
#include "seam.h"

using namespace tavtest;
namespace p = tavms::platform;

namespace {

constexpr unsigned short kServerPort = 34485;

// Far more than a socket call that follows the scripted clock takes on a
// loaded machine, far less than one that waits for the real clock.
constexpr std::chrono::seconds kDidNotHang(30);

sockaddr_in serverAddress(uint32_t hostOrder) {
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(kServerPort);
    address.sin_addr.s_addr = htonl(hostOrder);
    return address;
}

// Runs `call` on a thread of its own, which holds `s` meanwhile; when it
// has not returned in time, a close of `s` ends it, and the test fails.
template <class Call> auto boundedCall(p::Socket &s, Call call) {
    const p::Socket held = p::kSystem.socketRetain(s);
    std::future<decltype(call())> pending = std::async(std::launch::async, call);
    if (pending.wait_for(kDidNotHang) != std::future_status::ready) {
        ADD_FAILURE() << "the socket call waited for the real clock";
        p::kSystem.socketClose(s);
        s = p::kInvalidSocket;
    }
    auto result = pending.get();
    p::kSystem.socketRelease(held);
    return result;
}

struct SocketClock : ::testing::Test {
    SeamScope seam;
    unsigned int savedBound = p::connectTimeoutMs;
    p::Socket socket = p::kSystem.socketOpen();

    ~SocketClock() override {
        p::connectTimeoutMs = savedBound;
        if (socket != p::kInvalidSocket) {
            p::kSystem.socketClose(socket);
        }
    }
};

// A side that drops every SYN, a connect bound of ten minutes, and a
// clock on which the whole bound passes between two readings: the connect
// gives up at once.
TEST_F(SocketClock, ConnectGivesUpWhenTheTableClockPassesTheBound) {
    ASSERT_NE(socket, p::kInvalidSocket);
    const SidePair pair = sidesForCurrentTest();
    ScriptedPeer dead(pair.xText(), ScriptedPeer::kBlackhole);
    p::connectTimeoutMs = 600000;
    ScriptedClock::install({1000, 1000 + 600000});
    const sockaddr_in address = serverAddress(pair.x);

    // The error number belongs to the thread that connected.
    const std::pair<int, int> outcome = boundedCall(socket, [&] {
        const int rc = p::kSystem.socketConnect(socket, &address);
        return std::make_pair(rc, p::kSystem.socketLastError());
    });
    EXPECT_EQ(outcome.first, -1);
    EXPECT_EQ(outcome.second, ETIMEDOUT) << strerror(outcome.second);
}

// A peer that says nothing, a limit of one second, and a clock that says
// half of it is left when the first wait ends: the wait goes on for that
// half before it reports the timeout.
TEST_F(SocketClock, ReadinessWaitGoesOnWhileTheTableClockLeavesTime) {
    ASSERT_NE(socket, p::kInvalidSocket);
    const SidePair pair = sidesForCurrentTest();
    ScriptedPeer silent(pair.xText());
    Script script;
    script.stall();
    silent.addScript(script);
    const sockaddr_in address = serverAddress(pair.x);
    ASSERT_EQ(p::kSystem.socketConnect(socket, &address), 0);
    ScriptedClock::install({0, 500, 1000});

    const int result =
        boundedCall(socket, [&] { return p::kSystem.socketWait(socket, false, 1); });
    EXPECT_EQ(result, p::kWaitTimeout);
    EXPECT_EQ(ScriptedClock::reads(), 3u) << "the limit was not kept by the table's clock";
}

} // namespace
