// A fixture for tests that need a connected access object: scripted peers
// on the test's own X and Y addresses, and connect helpers.
#ifndef TAVMS_TESTS_SESSION_H
#define TAVMS_TESTS_SESSION_H

#include <gtest/gtest.h>

#include <memory>

#include "TavMsAccess.h"
#include "loopback.h"
#include "peer.h"
#include "seam.h"

namespace tavtest {

constexpr unsigned long long kOk = 0x8000005400000000ULL;
constexpr unsigned long long own(unsigned n) { return kOk + n; }

_GUID testGuid();
TAV::R01::App::_TavAccountInfo testAccount();
TAV::R01::App::TAVMTLTUNEPARAM tune(unsigned seconds);

struct ConnectResult {
    int rc = 0;
    int side = -9;
    int clientWord = -9;
    int connectStatus = -9;
    int tailWord = -9;
    int pcStatus[2] = {-9, -9};
    TAV::ErrCode err{};
};

// Calls connect on `access` with the addresses of `sides`.
ConnectResult connectTo(TAV::MTL::TavMsAccess &access, const SidePair &sides,
                        unsigned char connectType, unsigned char maintenanceType,
                        const TAV::R01::App::TAVMTLTUNEPARAM &t = tune(2),
                        int reqConnectType = 1);

class SessionTest : public ::testing::Test {
protected:
    SessionTest();
    // Starts the X side's peer (and the Y side's when `both`).
    void startPeers(bool both = false);
    // Connects to X alone; the X peer plays a login that keeps X, then
    // `afterLogin`. Fails the test when connect fails.
    void connectX(const Script &afterLogin,
                  const TAV::R01::App::TAVMTLTUNEPARAM &t = tune(2));
    // Messages the X side received after the login.
    std::vector<Message> requests() const;
    // Ends the connection and returns what the X side received after the
    // login, once the peer has seen the close.
    std::vector<Message> requestsAtEnd();
    // A fresh object and no peer, for the next case of a table.
    void restart();

    SidePair sides;
    std::unique_ptr<ScriptedPeer> peerX;
    std::unique_ptr<ScriptedPeer> peerY;
    std::unique_ptr<TAV::MTL::TavMsAccess> access;
    int connectStatus = -9;
    TAV::ErrCode err{};
};

} // namespace tavtest

#endif
