/*
 * Supplies fixed test identities and runs an access object against scripted peers. connectX starts
 * the X peer if needed, queues a login followed by the test's own steps, and connects; the test
 * then makes its calls, and requests() reads back what the peer recorded, less the login.
 * requestsAtEnd() disconnects first and waits for the peer to see the close, so its list is final.
 */
#include "session.h"

#include <string.h>

#include <chrono>

namespace tavtest {

_GUID testGuid() {
    _GUID g;
    const uint8_t bytes[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                               0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    memcpy(&g, bytes, 16);
    return g;
}

TAV::R01::App::_TavAccountInfo testAccount() {
    TAV::R01::App::_TavAccountInfo a;
    // Byte i is i * 7 + 3 modulo 256 (3, 10, 17, ...), so neighbouring bytes differ and a shifted
    // copy does not compare equal.
    for (size_t i = 0; i < sizeof a.bytes; ++i) {
        a.bytes[i] = uint8_t(i * 7 + 3);
    }
    return a;
}

TAV::R01::App::TAVMTLTUNEPARAM tune(unsigned seconds) {
    return TAV::R01::App::TAVMTLTUNEPARAM{seconds, seconds, seconds, seconds};
}

ConnectResult connectTo(TAV::MTL::TavMsAccess &access, const SidePair &sides,
                        unsigned char connectType, unsigned char maintenanceType,
                        const TAV::R01::App::TAVMTLTUNEPARAM &t,
                        int reqConnectType) {
    ConnectResult r;
    // Index 0 is the X side, which is why connectX expects side 0.
    in_addr addresses[2];
    addresses[0].s_addr = sides.x;
    addresses[1].s_addr = sides.y;
    r.rc = access.connect(connectType, maintenanceType, addresses, reqConnectType,
                          t, testAccount(), r.side, r.clientWord, r.connectStatus,
                          r.tailWord, r.pcStatus, r.err);
    return r;
}

SessionTest::SessionTest()
    : sides(sidesForCurrentTest()),
      access(new TAV::MTL::TavMsAccess(testGuid())) {}

void SessionTest::startPeers(bool both) {
    peerX.reset(new ScriptedPeer(sides.xText()));
    if (both) {
        peerY.reset(new ScriptedPeer(sides.yText()));
    }
}

void SessionTest::connectX(const Script &afterLogin,
                           const TAV::R01::App::TAVMTLTUNEPARAM &t) {
    if (!peerX) {
        startPeers();
    }
    Script script;
    script.login(0x55, 0x45);
    script.steps.insert(script.steps.end(), afterLogin.steps.begin(),
                        afterLogin.steps.end());
    // Queued before connecting, so the peer has its login answer ready when the request arrives.
    peerX->addScript(script);
    ConnectResult r = connectTo(*access, sides, 1, 0, t);
    // A fatal assertion leaves only this helper; the calling test runs on with the failure
    // recorded.
    ASSERT_EQ(r.rc, 0) << std::hex << r.err.code;
    ASSERT_EQ(r.side, 0);
}

std::vector<Message> SessionTest::requests() const {
    std::vector<Message> all = peerX->messagesOf(0);
    // The first message of connection 0 is the login. The guard matters because erasing from an
    // empty vector is undefined.
    if (!all.empty()) {
        all.erase(all.begin());
    }
    return all;
}

std::vector<Message> SessionTest::requestsAtEnd() {
    TAV::ErrCode e;
    access->disconnect(e);
    EXPECT_TRUE(peerX->waitClosed(0, kCloseLimit));
    return requests();
}

void SessionTest::restart() {
    // The access object goes first, so its destructor can still disconnect from a living peer.
    access.reset();
    peerX.reset();
    access.reset(new TAV::MTL::TavMsAccess(testGuid()));
}

} // namespace tavtest
