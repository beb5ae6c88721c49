// What the files of the connection subsystem share.
#ifndef TAVMS_CONNECTION_CONNECTION_H
#define TAVMS_CONNECTION_CONNECTION_H

#include "TavMsAccess.h"

namespace tavms {

// The server port on both sides (TAV_MTSV); fixed, not configurable.
constexpr unsigned int kServerPort = 34485;

// The login of one side, built and then exchanged (authentication.cpp).
struct LoginRequest;
struct LoginAnswer;

} // namespace tavms

namespace TAV {
namespace MTL {

// The steps of the connection subsystem that need the object's private
// members.
struct TavMsConnection {
    // The header and the encoded client record of a login on `side`.
    // 0 when built; -1 after its report otherwise.
    static int buildLogin(TavMsAccess &self, int side, int reqConnectType,
                          unsigned char connectType,
                          const TAV::R01::App::_TavAccountInfo &account,
                          tavms::LoginRequest &request, TAV::ErrCode &err);
    // Sends the login on `sock` and receives the answer, writing the PC
    // status words into `pcStatus`. The result of the last transfer tried:
    // 0, or -1 when one failed (after its report). A part of the answer
    // that did not arrive reads as zeros.
    static int exchangeLogin(TavMsAccess &self, int side, TavMsSocket sock,
                             const tavms::LoginRequest &request, int *pcStatus,
                             tavms::LoginAnswer &answer, TAV::ErrCode &err);
};

} // namespace MTL
} // namespace TAV

#endif
