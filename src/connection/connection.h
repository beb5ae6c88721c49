// What the files of the connection subsystem share.
#ifndef TAVMS_CONNECTION_CONNECTION_H
#define TAVMS_CONNECTION_CONNECTION_H

#include "TavMsAccess.h"
#include "wire_protocol.h"

namespace tavms {

// The login of one side, built and then exchanged (authentication.cpp).
struct LoginRequest;
struct LoginAnswer;

// What one connect call holds between its steps (connect_attempt.h).
struct ConnectAttempt;

// The local host's name and first IPv4 address, looked up once per connect
// and read by every login of it. Connecting both sides looks it up while the
// sides connect; a failure of the look-up is reported only where the login
// needs the address, as if it had been looked up there.
struct LocalAddress {
    static constexpr int kNameSize = 64;
    bool lookedUp = false;
    int nameResult = -1;     // of the host name, 0 = known
    int addressResult = -1;  // of its address, 0 = known
    char name[kNameSize] = "";
    uint32_t address = 0;    // network order
};
void lookUpLocalAddress(LocalAddress &local);

} // namespace tavms

namespace TAV {
namespace MTL {

// The steps of the connection subsystem that need the object's private
// members.
struct TavMsConnection {
    // The header and the encoded client record of a login on `side`.
    // 0 when built; -1 after its report otherwise.
    // The local address is looked up first unless it has been already.
    static int buildLogin(TavMsAccess &self, int side, int reqConnectType,
                          unsigned char connectType,
                          const TAV::R01::App::_TavAccountInfo &account,
                          tavms::LocalAddress &local,
                          tavms::LoginRequest &request, TAV::ErrCode &err);
    // Sends the login on `sock` and receives the answer, writing the PC
    // status words into `pcStatus`. The result of the last transfer tried:
    // 0, or -1 when one failed (after its report). A part of the answer
    // that did not arrive reads as zeros.
    static int exchangeLogin(TavMsAccess &self, int side, TavMsSocket sock,
                             const tavms::LoginRequest &request, int *pcStatus,
                             tavms::LoginAnswer &answer, TAV::ErrCode &err);
    // _TavMs_authentication with the local address of the connect call.
    static int authenticate(TavMsAccess &self, tavms::LocalAddress &local,
                            int retTarget, int reqConnectType,
                            unsigned char connectType,
                            unsigned char maintenanceType,
                            const TAV::R01::App::_TavAccountInfo &account,
                            int &side, int &clientWord, int *resultXY,
                            TavMsSocket *sockets, int &tailWord, int *pcStatus,
                            TAV::ErrCode &err);

    // The steps of connect, in order. The first two run before anything is
    // started; each later one returns false after giving the attempt up,
    // and abandon() then undoes what the attempt holds.
    //
    // Refuses a connected object and arguments out of range; 0 when they
    // are good, -1 after the report otherwise.
    static int checkArguments(TavMsAccess &self, unsigned char connectType,
                              unsigned char maintenanceType,
                              const in_addr *ipAddress, int reqConnectType,
                              const TAV::R01::App::TAVMTLTUNEPARAM &tune,
                              int &connectStatus, TAV::ErrCode &err);
    // Keeps the arguments for reconnect and for the later steps.
    static void rememberArguments(TavMsAccess &self, unsigned char connectType,
                                  unsigned char maintenanceType,
                                  const in_addr *ipAddress, int reqConnectType,
                                  const TAV::R01::App::TAVMTLTUNEPARAM &tune,
                                  const TAV::R01::App::_TavAccountInfo &account);
    // Resets the side-choice key and opens a socket for each side.
    static bool openSockets(TavMsAccess &self, tavms::ConnectAttempt &attempt);
    // Connects the side a one-side mode names, or both sides at once; the
    // side that connected first is the one logged in to first.
    static bool connectSides(TavMsAccess &self, tavms::ConnectAttempt &attempt);
    // Logs in to the side connected first and, when that side's answer
    // chooses the other one, to the other side as well. When the login on
    // the first side fails in its transfers and the mode connects both
    // sides, logs in to the other side instead once it has connected, and
    // that side's answer chooses.
    static bool logIn(TavMsAccess &self, tavms::ConnectAttempt &attempt);
    static bool logInOtherSide(TavMsAccess &self, tavms::ConnectAttempt &attempt);
    static bool logInSide(TavMsAccess &self, tavms::ConnectAttempt &attempt,
                          int target);
    // Closes the side not chosen and makes the object connected on the
    // chosen one.
    static bool keepSide(TavMsAccess &self, tavms::ConnectAttempt &attempt);
    // The one failure path after the sockets were opened: closes them, ends
    // the socket library and the workers, leaves the object not connected,
    // records the failure's code and reports it. Returns -1.
    static int abandon(TavMsAccess &self, tavms::ConnectAttempt &attempt);
};

} // namespace MTL
} // namespace TAV

#endif
