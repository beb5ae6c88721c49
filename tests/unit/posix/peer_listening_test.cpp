// The tests' scripted peer on an address where another server already
// listens (a run still going, say): the test that wanted the peer fails,
// naming the address, and the test program goes on. Linux only: there a
// listening socket keeps every other socket off its address, whatever
// SO_REUSEADDR says, which Windows does not promise.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "session.h"

using namespace tavtest;

TEST(PeerListening, AnAddressInUseFailsTheTestThatWantedThePeer) {
    const SidePair sides = sidesForCurrentTest();
    ScriptedPeer first(sides.xText());
    const std::string reason = "cannot bind " + sides.xText() + ":34485";
    const struct {
        const char *name;
        ScriptedPeer::Mode mode;
    } cases[] = {{"accepting", ScriptedPeer::kAccept}, {"blackholed", ScriptedPeer::kBlackhole}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NONFATAL_FAILURE(ScriptedPeer second(sides.xText(), c.mode), reason);
    }
    // The peer that listens first is untouched by the one that could not.
    Script s;
    s.login(0x55, 0x61);
    first.addScript(s);
    TAV::MTL::TavMsAccess access(testGuid());
    EXPECT_EQ(connectTo(access, sides, 1, 0).rc, 0);
    TAV::ErrCode err;
    EXPECT_EQ(access.disconnect(err), 0);
}
